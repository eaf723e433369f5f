// The window task intake: its dedupe keys and conversation context (tables), and whole jobs
// through the task box with the fake `claude`: an issue intake that stores analysed issues, a
// failed and a cancelled analysis, related issues, a feature intake through the engine, and the
// same source started twice while it runs and after it ended.
#include "backend/project_services/window_task_intake_service.h"

#include <gtest/gtest.h>

#include "backend/chat/window_manager.h"
#include "backend/foundation/stores/issue_data.h"
#include "backend/foundation/stores/task_lists.h"
#include "backend/project_services/project_creation_service.h"
#include "backend/projects/task_job_hooks.h"
#include "backend/utils/hash.h"
#include "backend/utils/utf8.h"
#include "tests/backend/project_services/product_test_util.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using oj = nlohmann::ordered_json;

TEST(WindowTaskIntakeText, TheDedupeKeyNamesTheSourceItCameFrom) {
  // A key reads queue:module:window:source. The source is the document path if there is one, else
  // the message id, else the first 16 of the 40 hex digits of the content's SHA-1. The first case
  // sets all three to show which one wins; the last leaves module and window empty, hence the
  // three colons in a row.
  struct Case {
    const char* name;
    WindowTaskIntakeRequest request;
    std::string key;
  } cases[] = {
      {"document first", {.module = "qa", .window_id = "w1", .doc_path = "docs/a.md", .source_message_id = "msg_1",
                          .content = "x", .target_queue = "issue"}, "issue:qa:w1:docs/a.md"},
      {"then the message", {.module = "qa", .window_id = "w1", .source_message_id = "msg_1", .content = "x",
                            .target_queue = "feature"}, "feature:qa:w1:msg_1"},
      {"then the content hash", {.content = "登录失败", .target_queue = "issue"},
       "issue:::" + sha1_hex("登录失败").substr(0, 16)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(window_task_intake_dedupe_key(c.request), c.key);
  }
}

TEST(WindowTaskIntakeText, TheContextKeepsRolesCutsLongMessagesAndKeepsTheNewestPart) {
  const oj one = oj::array({{{"role", "user"}, {"content", "只有一条"}}});
  EXPECT_EQ(window_conversation_context(one), "") << "one message gives no context";

  // The empty message in the middle is left out completely, with no label and no extra gap, so two
  // entries remain, joined by one blank line.
  const oj two = oj::array({{{"role", "user"}, {"content", "你好"}}, {{"role", "assistant"}, {"content", ""}},
                            {{"role", "assistant"}, {"content", "好的"}}});
  EXPECT_EQ(window_conversation_context(two), "用户: 你好\n\nAI: 好的");

  // One character over the limit of 2000 for a single message, so exactly one is lost and the
  // marker takes its place. The second message shows that the role "tool" is labelled as the AI's
  // side.
  const std::string long_text(2001, 'a');
  const oj cut = oj::array({{{"role", "user"}, {"content", long_text}}, {{"role", "tool"}, {"content", "问"}}});
  EXPECT_EQ(window_conversation_context(cut), "用户: " + std::string(2000, 'a') + "...(截断)\n\nAI: 问");

  // Each message stays under the limit for a single one, so just the total is cut. With a label of
  // 4 characters and 2 for each gap, the whole is 6 * 1994 + 5 * 2 = 11974 characters, well over
  // 8000. A different letter per message shows which end survived.
  oj many = oj::array();
  for (int i = 0; i < 6; ++i) many.push_back({{"role", "user"}, {"content", std::string(1990, 'a' + i)}});
  const std::string context = window_conversation_context(many);
  // rfind with position 0 can match at the very start alone, so this asks whether the context
  // begins with the marker.
  EXPECT_EQ(context.rfind("...(更早的对话已省略)\n", 0), 0u) << context.substr(0, 40);
  // The length is counted in characters and not in bytes, and the marker comes on top of the 8000
  // instead of being taken out of them.
  EXPECT_EQ(utf8_length(context), utf8_length("...(更早的对话已省略)\n") + 8000) << "8000 characters kept";
  EXPECT_EQ(context.substr(context.size() - 5), std::string(5, 'f')) << "the newest part stays";
}

class WindowTaskIntakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qvtest::use_offline_prices();
    qvtest::use_structured_call_bridge();
    qvtest::use_provider("claude", "", "sk-unused-key-0000", "claude-sonnet-4-6");
    qvtest::register_product_project(project);
    project_creation_service::register_job_hooks();
    register_window_task_intake_job_hooks();
    // Created last, so that the provider, the project and both sets of cancel hooks exist before
    // it can serve a request. As the last member it is also the first to be destroyed.
    server = std::make_unique<qvtest::ProductRoutesServer>();
  }

  // Calls the service itself instead of a route, on the server's loop because it is a coroutine.
  // An empty project id means the fixture's own project, while a test that needs an unknown one
  // sets its own and keeps it.
  oj start(WindowTaskIntakeRequest request) {
    if (request.project_id.empty()) request.project_id = "p1";
    oj answer;
    EXPECT_TRUE(qvtest::run_on_server_loop([&]() -> http::Task<void> {
      answer = co_await start_window_task_intake(request);
    }));
    return answer;
  }
  // The task once it left pending and running.
  oj finished(const std::string& id) {
    oj task;
    // A timeout fails the test here and prints the task as it was last seen, so callers go on to
    // check the outcome alone.
    EXPECT_TRUE(qvtest::wait_until([&] {
      task = server->task(id);
      const std::string status = task.value("status", "");
      return status != "pending" && status != "running";
    }, 60s)) << task.dump();
    return task;
  }
  size_t running_jobs() {
    size_t n = 0;
    EXPECT_TRUE(qvtest::run_on_server_loop([&]() -> http::Task<void> {
      n = window_task_intake_running_count();
      co_return;
    }));
    return n;
  }
  // The scenario is not bound to a prompt, so it answers whichever analysis the next job runs.
  static oj issues_answer(const oj& issues) {
    oj scenario = oj::object();
    scenario["structured_output"] = {{"issues", issues}, {"summary", "s"}};
    return scenario;
  }

  qvtest::FakeAgent agent;
  qvtest::ProjectFixture project;
  std::unique_ptr<qvtest::ProductRoutesServer> server;
};

TEST_F(WindowTaskIntakeTest, AnIssueIntakeStoresTheAnalysedIssuesAndWritesNoTaskList) {
  // The first title has blanks around it, to be trimmed before it is stored, and the second issue
  // has no severity, so an answer with fields left out has to be accepted as well.
  agent.set_scenario(issues_answer(
      {{{"title", " 登录按钮无响应 "}, {"description", "点击无反应"}, {"category", "ux"}, {"severity", "error"},
        {"actual_result", "没有跳转"}, {"issue_code", "login_btn"}},
       {{"title", "列表加载慢"}, {"description", "超过 5 秒"}, {"category", "performance"}}}));
  // A stored window is needed here, because the context in the prompt comes from the conversation
  // saved under its id. Two messages are saved since a single one would give no context.
  const std::string window = window_manager().store().create_window(project.dir(), "qa")["id"];
  window_manager().conversations().save_conversation(project.dir(), "qa", window,
                                                     {{"role", "user"}, {"content", "登录页打不开了"}});
  window_manager().conversations().save_conversation(project.dir(), "qa", window,
                                                     {{"role", "assistant"}, {"content", "请描述现象"}});
  // There is no document path, so the message id becomes the source: it ends both the entry's
  // title and its dedupe key.
  const oj started = start({.module = "qa", .window_id = window, .source_message_id = "msg_0002",
                            .content = "  测试反馈：登录按钮点击无效；列表加载慢  ", .target_queue = "issue"});
  ASSERT_EQ(started.value("ok", false), true) << started.dump();
  EXPECT_EQ(started["existing"], false);
  EXPECT_EQ(started["route"], "issue");
  EXPECT_EQ(started["task"]["type"], "issue_intake");
  EXPECT_EQ(started["task"]["title"], "问题拆解 · msg_0002");
  EXPECT_EQ(started["task"]["metadata"]["dedupe_key"], "issue:qa:" + window + ":msg_0002");

  const oj task = finished(started["task_id"]);
  EXPECT_EQ(task["status"], "success") << task.dump();
  EXPECT_EQ(task["message"], "已生成 2 条问题记录");
  EXPECT_EQ(task["metadata"]["created_count"], 2);
  EXPECT_FALSE(task["metadata"].contains("dedupe_key")) << "the end replaces the origin metadata";
  const oj stored = list_issues(project.dir());
  ASSERT_EQ(stored.size(), 2u);
  // The stored issues keep their origin: the module becomes the source, and the context names the
  // intake and the message, which the finished entry's metadata no longer does through a dedupe
  // key.
  for (const auto& issue : stored) {
    EXPECT_EQ(issue["status"], "analyzed");
    EXPECT_EQ(issue["source"], "qa");
    EXPECT_EQ(issue["context"]["trigger"], "window_task_intake");
    EXPECT_EQ(issue["context"]["source_message_id"], "msg_0002");
  }
  const oj login = task["metadata"]["created_issues"][0];
  EXPECT_EQ(login["title"], "登录按钮无响应");
  // The analysis fields are derived from the agent's answer: actual_result "没有跳转" becomes the root
  // cause, and severity "error" becomes the priority.
  EXPECT_EQ(login["ai_analysis"]["root_cause"], "没有跳转");
  EXPECT_EQ(login["ai_analysis"]["priority"], "error");
  EXPECT_FALSE(fs::exists(task_lists::list_path(project.dir(), task_lists::TaskList::issue)))
      << "the issues wait for triage";
  // One search string spans the end of the context and the start of the content, so it fixes their
  // order and the trimming together.
  EXPECT_NE(agent.record()["stdin"].get<std::string>().find(
                "## 对话上下文\n用户: 登录页打不开了\n\nAI: 请描述现象\n\n## 当前要处理的内容\n测试反馈：登录按钮点击无效；列表加载慢"),
            std::string::npos)
      << "the window's conversation goes before the trimmed content";
  EXPECT_EQ(running_jobs(), 0u);
}

TEST_F(WindowTaskIntakeTest, ADocumentReadByTheJobIsCutWhileGivenContentIsUsedWhole) {
  agent.set_scenario(issues_answer({{{"title", "文档问题"}}}));
  // 25001 characters but 25003 bytes, because the first character takes three. This tells a cut by
  // characters from a cut by bytes.
  project.write("docs/report.md", "报" + std::string(25000, 'a'));
  const oj from_doc = start({.module = "qa", .window_id = "w1", .doc_path = "docs/report.md", .target_queue = "issue"});
  EXPECT_EQ(finished(from_doc["task_id"])["status"], "success");
  const std::string read = agent.record()["stdin"];
  // The cut keeps the first character and 19999 letters. The line break at the end of the search
  // string matters: without it a longer, uncut run of letters would match as well.
  EXPECT_NE(read.find("报" + std::string(19999, 'a') + "\n"), std::string::npos) << "20000 characters of the document";
  EXPECT_EQ(read.find("对话上下文"), std::string::npos) << "no conversation context for a document";

  // Content handed over by the caller is not limited like a document the job reads, so all 25000
  // characters have to reach the agent.
  const oj given = start({.content = std::string(25000, 'b'), .target_queue = "issue"});
  EXPECT_EQ(finished(given["task_id"])["status"], "success");
  EXPECT_NE(agent.record()["stdin"].get<std::string>().find(std::string(25000, 'b')), std::string::npos);
}

TEST_F(WindowTaskIntakeTest, NoTextAndAFailedAnalysisEndTheEntryFailed) {
  // A document outside the project, named through ".." and through a link inside it.
  qvtest::TempDir outside;
  const fs::path secret = outside.path() / "secret.md";
  qvtest::write_file(secret, "外部文件");
  // Leads one step up from the project and into the other temporary directory, so the relative
  // path itself shows that it leaves the project.
  const std::string climb = (fs::path("..") / outside.path().filename() / "secret.md").string();
  fs::create_directories(project.dir() / "docs");
  // Here the path looks as if it stayed inside, and only resolving the link shows that it does
  // not. A check of the path's text alone would let it through.
  fs::create_symlink(secret, project.dir() / "docs" / "link.md");
  struct Case {
    const char* name;
    WindowTaskIntakeRequest request;
    const char* error;
  } cases[] = {
      {"blank content", {.content = " \n ", .target_queue = "issue"}, "缺少可分析的内容"},
      {"document outside the project", {.doc_path = climb, .target_queue = "issue"}, "缺少可分析的内容"},
      {"link to a document outside", {.doc_path = "docs/link.md", .target_queue = "issue"}, "缺少可分析的内容"},
      {"missing document", {.doc_path = "docs/none.md", .target_queue = "feature"}, "缺少可分析的内容"},
      {"no issues found", {.content = "一切正常", .target_queue = "issue"}, "AI 未拆解出问题任务"},
  };
  // With an empty answer, an analysis that does run ends in the "no issues" error. The other cases
  // expect the "no content" error, so reading an outside document by mistake would show up as the
  // wrong message.
  agent.set_scenario(issues_answer(oj::array()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const oj started = start(c.request);
    // The start succeeds in each of these cases. The text is looked at inside the job, so the
    // problem surfaces as a failed entry and not as a refusal.
    ASSERT_EQ(started.value("ok", false), true) << started.dump();
    const oj task = finished(started["task_id"]);
    EXPECT_EQ(task["status"], "failed");
    EXPECT_EQ(task["error"], c.error) << task.dump();
  }
  EXPECT_EQ(list_issues(project.dir()).size(), 0u);
}

TEST_F(WindowTaskIntakeTest, UnknownProjectsQueuesModulesAndWindowIdsAreRefusedAtOnce) {
  // One field is wrong in each case and the others would be accepted; leaving the module and the
  // window empty is allowed, as other tests here do.
  struct Case {
    const char* name;
    WindowTaskIntakeRequest request;
    const char* error;
  } cases[] = {
      {"project", {.project_id = "nope", .content = "x", .target_queue = "issue"}, "项目不存在"},
      {"queue", {.content = "x", .target_queue = "bugs"}, "未知的目标队列"},
      {"module", {.module = "../etc", .content = "x", .target_queue = "issue"}, "未知的模块"},
      {"window id", {.module = "qa", .window_id = "../w1", .content = "x", .target_queue = "issue"}, "无效的窗口 ID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole answer is compared, so a refusal carries no task id. The last check confirms that
    // no entry was made.
    EXPECT_EQ(start(c.request), (oj{{"ok", false}, {"error", c.error}}));
  }
  EXPECT_EQ(server->json("GET", "/api/tasks")["tasks"].size(), 0u);
}

TEST_F(WindowTaskIntakeTest, ACancelOnTheRouteStopsTheRunningAnalysis) {
  const auto pid_file = agent.dir() / "child.pid";
  // The agent starts a process of its own and then hangs. A cancel that ended just the agent would
  // leave that process running, which the pid file allows the test to notice.
  agent.set_scenario({{"steps", {{{"spawn_grandchild", {{"pid_file", pid_file.string()}}}}, {{"hang", true}}}}});
  // No such document is written in this test. The given content is used for the analysis, while
  // the path still supplies the title's last part, report.md.
  const oj started = start({.doc_path = "docs/report.md", .content = "请拆解", .target_queue = "issue"});
  ASSERT_EQ(started.value("ok", false), true) << started.dump();
  EXPECT_EQ(started["task"]["title"], "问题拆解 · report.md");
  // The file appears once the agent is far enough along to have its own child, so the cancel after
  // it meets a whole process tree and not a job that is just starting.
  ASSERT_GT(qvtest::wait_for_pid_file(pid_file, 20s), 0);
  EXPECT_EQ(running_jobs(), 1u);

  EXPECT_EQ(server->json("POST", "/api/tasks/" + started["task_id"].get<std::string>() + "/cancel"), (oj{{"ok", true}}));
  const oj task = finished(started["task_id"]);
  EXPECT_EQ(task["status"], "cancelled");
  EXPECT_TRUE(qvtest::wait_until([&] { return running_jobs() == 0; }, 20s)) << "the registry entry is gone";
  EXPECT_TRUE(qvtest::process_gone_within(qvtest::wait_for_pid_file(pid_file, 1s), 10s));
  // Starts as true so that the check below can pass only if the call really answered false.
  bool cancelled = true;
  ASSERT_TRUE(qvtest::run_on_server_loop([&]() -> http::Task<void> {
    cancelled = cancel_window_task_intake(started["task_id"]);
    co_return;
  }));
  EXPECT_FALSE(cancelled) << "an ended job is no longer known";
}

TEST_F(WindowTaskIntakeTest, RelatedIssueIdsAnswerThoseIssuesAndWriteNone) {
  // Created before the intake starts, since their ids are what it is given. Their titles differ
  // from the agent's, which tells an existing issue from a new one.
  const oj first = create_issue(project.dir(), NewIssue{.source = "qa", .title = "旧问题一", .description = "d"});
  const oj second = create_issue(project.dir(), NewIssue{.source = "qa", .title = "旧问题二", .description = "d"});
  agent.set_scenario(issues_answer({{{"title", "新问题"}}}));
  // Four ids are given and two count: the blank before the first is trimmed, while the empty one
  // and the unknown one are skipped without failing the job. The newer issue is named first, so
  // the result shows the given order and not the order of creation.
  const oj started = start({.content = "复查", .target_queue = "issue",
                            .related_issue_ids = {" " + second["id"].get<std::string>(), "", "missing",
                                                  first["id"].get<std::string>()}});
  const oj task = finished(started["task_id"]);
  EXPECT_EQ(task["status"], "success") << task.dump();
  EXPECT_EQ(task["metadata"]["created_count"], 2);
  EXPECT_EQ(task["metadata"]["created_issues"][0]["title"], "旧问题二") << "in the given order";
  EXPECT_EQ(task["metadata"]["created_issues"][1]["title"], "旧问题一");
  EXPECT_EQ(list_issues(project.dir()).size(), 2u) << "nothing new written";
}

// The engine's requirement addition with the append converter of the fake claude.
TEST_F(WindowTaskIntakeTest, AFeatureIntakeAppendsTasksAndASourceGetsOneActiveEntry) {
  project.json(".kelvory/project-meta.json", {{"architecture", "frontend-backend-separated"},
                                              {"tech_stack", {{"backend", {{"framework", "FastAPI"}}}}},
                                              {"structure", {{"backend_root", "backend"}}},
                                              {"verification", oj::object()},
                                              {"milestones", oj::array({qvtest::conversion_milestone("todos", 1)})}});
  // The list starts with one finished task, so the two appended ones bring it to three.
  oj done = oj::array({qvtest::conversion_task(1, "todos")});
  done[0]["passes"] = true;
  task_lists::save_list(project.dir(), task_lists::TaskList::feature, done);
  oj append = oj::object();
  append["structured_output"] = {{"features", {qvtest::conversion_task(2, "todos"), qvtest::conversion_task(3, "todos")}}};
  // msg-1 waits on a slow answer, so it is still running when it is sent again.
  oj slow = append;
  // A copy of the same answer with a delay of 1.5 seconds before it, so both sources add two tasks
  // and differ in their timing alone.
  slow["steps"] = oj::array({{{"sleep_ms", 1500}}});
  // The first message is recognised by its own text and the others by the general phrase of the
  // append prompt, so the wait applies to msg-1 and not to msg-2.
  agent.set_scenario({{"by_prompt", oj::array({{{"contains", "第一条需求"}, {"scenario", slow}},
                                               {{"contains", "拆分并追加开发需求"}, {"scenario", append}}})}});

  const WindowTaskIntakeRequest msg1{.module = "product", .window_id = "w1", .source_message_id = "msg-1",
                                     .content = "第一条需求：导出", .target_queue = "feature"};
  const oj first = start(msg1);
  ASSERT_EQ(first.value("ok", false), true) << first.dump();
  EXPECT_EQ(first["task"]["type"], "add_requirement");
  // Both requests give the key feature:product:w1:msg-1. While the first entry is active, the
  // second start returns that entry and runs nothing new.
  const oj again = start(msg1);
  EXPECT_EQ(again["existing"], true);
  EXPECT_EQ(again["task_id"], first["task_id"]);

  const oj task = finished(first["task_id"]);
  EXPECT_EQ(task["status"], "success") << task.dump();
  EXPECT_EQ(task["message"], "已新增 2 个开发任务");
  EXPECT_EQ(task["metadata"]["route"], "feature");
  EXPECT_EQ(task["metadata"]["created_count"], 2);
  EXPECT_EQ(task_lists::load_list(project.dir(), task_lists::TaskList::feature).size(), 3u);

  // Another message id gives another key, so this source gets an entry of its own.
  const oj second = start({.module = "product", .window_id = "w1", .source_message_id = "msg-2",
                           .content = "第二条需求：打印", .target_queue = "feature"});
  EXPECT_EQ(second["existing"], false);
  EXPECT_NE(second["task_id"], first["task_id"]);
  EXPECT_EQ(finished(second["task_id"])["status"], "success");

  // Sent again after it ended: a new entry, the finished one still listed.
  const oj later = start(msg1);
  EXPECT_EQ(later["existing"], false);
  EXPECT_NE(later["task_id"], first["task_id"]);
  EXPECT_EQ(server->task(first["task_id"])["status"], "success");
  // The outcome is not checked, but the job has to end before the fixture takes down the server
  // and the project it works on.
  finished(later["task_id"]);
}

}  // namespace
}  // namespace quorvanel
