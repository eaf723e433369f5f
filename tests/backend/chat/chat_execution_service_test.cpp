// Execute-now hand-offs: the queue choice, the records written into the task lists, the
// issues linked through the window's conversation, re-executions of an issue, damaged lists
// that are never replaced, and the completion check after a coder run.
#include "backend/chat/chat_execution_service.h"

#include <gtest/gtest.h>

#include "backend/chat/window_manager.h"
#include "backend/foundation/stores/issue_data.h"
#include "backend/foundation/stores/task_lists.h"
#include "backend/utils/error_kinds.h"
#include "tests/support/fresh_home.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;
using task_lists::TaskList;

// Gives the tests a project folder with its .kelvory subfolder but no task lists, so a list found
// on disk was written by the test or by the code under test. The project_ initialiser runs before
// the constructor body, which is why the body can use the path.
class ChatExecuteNow : public ::testing::Test {
 protected:
  ChatExecuteNow() { fs::create_directories(project_ / ".kelvory"); }

  fs::path list_file(TaskList list) const { return task_lists::list_path(project_, list); }
  // Reads the list back from disk instead of trusting the returned record. Parsing throws if the
  // file is missing or damaged, which fails the test.
  oj tasks_of(TaskList list) const { return oj::parse(qvtest::read_file(list_file(list))); }

  // Takes the request by value, so a test can change a field and send the same request again.
  oj enqueue(ChatExecuteRequest request) { return enqueue_chat_execute_now(project_, request); }
  // Fills in the fixed window win-1 and message msg-1, which the conversation lookup and the
  // origin fields are compared with. Queue, mode and issue ids stay at their defaults until a test
  // sets them.
  static ChatExecuteRequest chat_request(std::string module, std::string message) {
    ChatExecuteRequest r;
    r.module = std::move(module);
    r.window_id = "win-1";
    r.message_id = "msg-1";
    r.message = std::move(message);
    return r;
  }
  // Returns the id that the store assigned, since the tests cannot know it beforehand.
  std::string new_issue(const std::string& title, const std::string& status) {
    NewIssue issue;
    issue.source = "manual";
    issue.title = title;
    issue.description = title;
    issue.status = status;
    return create_issue(project_, issue)["id"].get<std::string>();
  }

  fs::path project_ = qvtest::home() / "proj";
};

// A recognised request wins over the module; a blank or unknown one falls back to the module's own
// queue. So "elsewhere" gives issue for dev but chat for qa. The same word can differ by position:
// product as a request means the feature queue, product as a module means chat.
TEST(ChatExecuteQueues, TargetQueueAliasesAndModules) {
  const struct {
    const char* requested;
    const char* module;
    const char* queue;
  } cases[] = {
      {"", "deliberation", "chat"},    {"", "qa", "chat"},
      {"", "product", "chat"},         {"", "testing_chat", "chat"},
      {"", "uat_chat", "chat"},        {"", "issue_chat", "issue"},
      {"", "dev", "issue"},            {"", "uat", "issue"},
      {"", "code", "issue"},           {"", "testing", "issue"},
      {" BUG ", "qa", "issue"},        {"Bug", "deliberation", "issue"},
      {"fix", "product", "issue"},     {"engineering", "qa", "issue"},
      {"issue", "qa", "issue"},        {"issue-task", "qa", "issue"},
      {"issue-task-list", "qa", "issue"}, {"Issue-Task-List.json", "qa", "issue"},
      {"chat", "issue_chat", "chat"},  {" conversation", "dev", "chat"},
      {"feature", "qa", "feature"},    {"feature-list", "issue_chat", "feature"},
      {"FEATURE-LIST.JSON", "qa", "feature"}, {"product", "dev", "feature"},
      {"elsewhere", "dev", "issue"},   {"elsewhere", "qa", "chat"},
  };
  for (const auto& c : cases) {
    // Names the pair in a failure message, which would otherwise show just the two queue names.
    SCOPED_TRACE(std::string(c.requested) + " / " + c.module);
    EXPECT_EQ(normalize_target_queue(c.requested, c.module), c.queue);
  }
}

// After trimming and lower-casing, queued is the one value that queues; anything else, including
// an unknown word, runs inline.
TEST(ChatExecuteQueues, ExecutionModes) {
  const struct {
    const char* mode;
    const char* expected;
  } cases[] = {{"queued", "queued"}, {" QUEUED ", "queued"}, {"inline", "inline"}, {"", "inline"}, {"later", "inline"}};
  for (const auto& c : cases) EXPECT_EQ(normalize_execution_mode(c.mode), c.expected) << c.mode;
}

TEST_F(ChatExecuteNow, FirstChatTaskOfAnEmptyList) {
  // 200 characters between blanks: long enough to show the cut in the description, while the
  // blanks show that the message is trimmed first.
  auto request = chat_request("qa", "  " + std::string(200, 'a') + "  ");
  request.runtime_validation = true;
  const oj out = enqueue(request);
  const std::string message(200, 'a');

  EXPECT_EQ(out["task_id"], 1);
  EXPECT_EQ(out["target_queue"], "chat");
  EXPECT_EQ(out["execution_mode"], "inline");
  EXPECT_EQ(out["feature_file_name"], "chat-execute-task-list.json");
  EXPECT_EQ(out["runtime_validation"], true);
  EXPECT_EQ(out["issue_ids"], oj::array());
  EXPECT_EQ(out["task_file"], list_file(TaskList::chat).string());
  // Tests for the absence of the key, not for a null or empty value.
  EXPECT_FALSE(out.contains("deliberation_source"));

  const oj tasks = tasks_of(TaskList::chat);
  ASSERT_EQ(tasks.size(), 1u);
  const oj& task = tasks[0];
  // The record handed back must equal the one written to disk, so a caller can use it without
  // reading the file.
  EXPECT_EQ(task, out["task"]);
  // Collected in stored order, because the comparison pins the layout of the record and not just
  // the set of fields.
  std::vector<std::string> keys;
  for (auto it = task.begin(); it != task.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "description", "steps", "category", "priority", "depends_on", "passes",
                                            "status", "source", "source_type", "origin_module", "origin_window_id",
                                            "origin_message_id", "runtime_validation", "exec_contract",
                                            "validation_plan"}));
  // The description keeps the first 180 of the 200 characters after its prefix, while steps and
  // acceptance carry the whole message, so nothing of the request is lost.
  EXPECT_EQ(task["description"], "[聊天立即执行] " + std::string(180, 'a'));
  EXPECT_EQ(task["steps"], oj::array({message}));
  EXPECT_EQ(task["category"], "chat_execute");
  EXPECT_EQ(task["status"], "pending");
  EXPECT_EQ(task["source_type"], "chat_execute_now");
  EXPECT_EQ(task["origin_module"], "qa");
  EXPECT_EQ(task["origin_window_id"], "win-1");
  EXPECT_EQ(task["origin_message_id"], "msg-1");
  // Asking for runtime validation makes the plan required with status missing: the evidence still
  // has to be supplied.
  EXPECT_EQ(task["validation_plan"], oj::parse(R"({"required": true, "status": "missing", "evidence": [], "task_ids": []})"));
  const oj& contract = task["exec_contract"];
  // The id is built from the queue and the task id, here chat and 1, followed by a part that is
  // not pinned, hence the prefix test.
  EXPECT_EQ(contract["contract_id"].get<std::string>().rfind("ec-chat-chat-1-", 0), 0u);
  EXPECT_EQ(contract["source"], "execute_now");
  EXPECT_EQ(contract["origin_ref"],
            oj::parse(R"({"type": "chat", "module": "qa", "window_id": "win-1", "message_id": "msg-1"})"));
  EXPECT_EQ(contract["scope"], oj::parse(R"({"files": [], "modules": []})"));
  EXPECT_EQ(contract["acceptance"],
            oj::array({"按聊天上下文完成用户请求的代码或配置修改", "通过项目现有 build/lint/test/StageGate 验证", message}));
  EXPECT_FALSE(fs::exists(list_file(TaskList::feature)));
  EXPECT_FALSE(fs::exists(project_ / ".kelvory/issue-reports.json"));
}

TEST_F(ChatExecuteNow, NextIdSkipsIdsThatAreNoNumbers) {
  // Mixes a number, a text that is no number and a number held as text. The highest usable id is
  // 7, so the new task gets 8; x is passed over without an error.
  qvtest::write_file(list_file(TaskList::chat), R"([{"id": 3}, {"id": "x"}, {"id": "7"}])");
  const oj out = enqueue(chat_request("product", "do it"));
  EXPECT_EQ(out["task_id"], 8);
  const oj tasks = tasks_of(TaskList::chat);
  ASSERT_EQ(tasks.size(), 4u);
  // Existing records are kept as they were: the text id is not turned into a number when the list
  // is rewritten.
  EXPECT_EQ(tasks[2]["id"], "7");
  EXPECT_EQ(tasks[3]["id"], 8);
}

TEST_F(ChatExecuteNow, FeatureQueue) {
  // Without the feature list the request lands in the chat list; no feature list is made.
  auto request = chat_request("qa", "build the page");
  request.target_queue = "feature";
  // Written with a capital to show that the mode is normalised on the way in, not just in the
  // helper tested above.
  request.execution_mode = "Queued";
  oj out = enqueue(request);
  EXPECT_EQ(out["target_queue"], "chat");
  EXPECT_EQ(out["feature_file_name"], "chat-execute-task-list.json");
  EXPECT_EQ(out["execution_mode"], "queued");
  EXPECT_FALSE(fs::exists(list_file(TaskList::feature)));

  // A feature list held as an object is numbered and rewritten as an array.
  qvtest::write_file(list_file(TaskList::feature), R"({"features": [{"id": 4, "description": "old"}]})");
  // The same request now goes to the feature queue, purely because the list exists. Numbering
  // reads the entries inside the features key, so 4 leads to 5.
  out = enqueue(request);
  EXPECT_EQ(out["target_queue"], "feature");
  EXPECT_EQ(out["feature_file_name"], "feature-list.json");
  EXPECT_EQ(out["task_id"], 5);
  // A feature hand-off has no issue_ids key at all, unlike a chat one, which returns an empty
  // array.
  EXPECT_FALSE(out.contains("issue_ids"));
  const oj tasks = tasks_of(TaskList::feature);
  ASSERT_TRUE(tasks.is_array());
  ASSERT_EQ(tasks.size(), 2u);
  // No runtime validation was requested, so the plan is marked skipped instead of missing.
  EXPECT_EQ(tasks[1]["validation_plan"], oj::parse(R"({"required": false, "status": "skipped", "evidence": [], "task_ids": []})"));
  EXPECT_EQ(tasks[1]["exec_contract"]["contract_id"].get<std::string>().rfind("ec-chat-feature-5-", 0), 0u);
}

TEST_F(ChatExecuteNow, IssueQueueWithoutLinkedIssuesFallsBackToChat) {
  // The issue_chat module picks the issue queue, but neither the request nor a conversation names
  // an issue. The task then goes to the chat list with that list's own numbering, and no issue
  // record is made up.
  const oj out = enqueue(chat_request("issue_chat", "fix the login"));
  EXPECT_EQ(out["target_queue"], "chat");
  EXPECT_EQ(out["task_id"], 1);
  EXPECT_FALSE(fs::exists(list_file(TaskList::issue)));
  EXPECT_FALSE(fs::exists(project_ / ".kelvory/issue-reports.json"));
}

TEST_F(ChatExecuteNow, IssueLinkedThroughTheMessage) {
  const std::string issue_id = new_issue("Login fails", "analyzed");
  // Window and message ids must match those in chat_request, since the link is found through them.
  // The blank entry in front of the real id shows that empty ids are dropped.
  window_manager().conversations().save_conversation(project_, "issue_chat", "win-1",
                                     oj{{"id", "msg-1"}, {"role", "user"}, {"content", "fix"},
                                        {"related_issue_ids", oj::array({" ", issue_id})}});
  auto request = chat_request("issue_chat", "fix the login");
  request.target_queue = "issue";
  const oj out = enqueue(request);

  EXPECT_EQ(out["target_queue"], "issue");
  // A task for a linked issue takes the issue's id as its own instead of a running number, which
  // ties the two records together.
  EXPECT_EQ(out["task_id"], issue_id);
  EXPECT_EQ(out["issue_ids"], oj::array({issue_id}));
  EXPECT_EQ(out["feature_file_name"], "issue-task-list.json");
  const oj tasks = tasks_of(TaskList::issue);
  ASSERT_EQ(tasks.size(), 1u);
  const oj& task = tasks[0];
  std::vector<std::string> keys;
  for (auto it = task.begin(); it != task.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "category", "description", "steps", "priority", "passes", "status",
                                            "issue_id", "issue_ids", "execution_anchor_id", "source", "source_type",
                                            "origin_module", "origin_window_id", "origin_message_id",
                                            "runtime_validation", "exec_contract", "validation_plan"}));
  EXPECT_EQ(task["category"], "issuefix");
  // The issue's title comes first, then a blank line and the message, so the task reads well
  // without opening the issue.
  EXPECT_EQ(task["description"], "[聊天立即修复] Login fails\n\nfix the login");
  EXPECT_EQ(task["issue_id"], issue_id);
  // Empty because a real issue identifies the task; an anchor is used when there is none.
  EXPECT_EQ(task["execution_anchor_id"], "");
  EXPECT_EQ(task["exec_contract"]["origin_ref"]["issue_ids"], oj::array({issue_id}));

  const auto issue = get_issue(project_, issue_id);
  ASSERT_TRUE(issue);
  // Enqueuing also updates the issue: it is marked as executing, points at the task and at the
  // chat message that started it, and keeps its earlier status in previous_status.
  EXPECT_EQ((*issue)["status"], "executing");
  EXPECT_EQ((*issue)["feature_id"], issue_id);
  EXPECT_EQ((*issue)["active_chat_window_id"], "win-1");
  EXPECT_EQ((*issue)["active_chat_action"], "execute");
  EXPECT_EQ((*issue)["active_message_id"], "msg-1");
  EXPECT_EQ((*issue)["previous_status"], "analyzed");
}

TEST_F(ChatExecuteNow, IdsOfNoIssueMakeAnExecutionAnchor) {
  auto request = chat_request("qa", "refactor the parser");
  request.target_queue = "issue";
  // One unknown id and one blank. Unlike a request with no ids, this one stays in the issue queue:
  // the task gets a generated id, which is repeated as the execution anchor, while issue_id and
  // issue_ids stay empty.
  request.issue_ids = {"issue_nobody", "  "};
  const oj out = enqueue(request);
  EXPECT_EQ(out["target_queue"], "issue");
  EXPECT_EQ(out["issue_ids"], oj::array());
  const oj task = tasks_of(TaskList::issue)[0];
  EXPECT_EQ(task["id"].get<std::string>().rfind("issue_", 0), 0u);
  EXPECT_EQ(task["execution_anchor_id"], task["id"]);
  EXPECT_EQ(task["issue_id"], "");
  // With no issue title to show, the message serves as both the heading and the body.
  EXPECT_EQ(task["description"], "[聊天立即修复] refactor the parser\n\nrefactor the parser");
  EXPECT_FALSE(task["exec_contract"]["origin_ref"].contains("issue_ids"));
  EXPECT_FALSE(fs::exists(project_ / ".kelvory/issue-reports.json"));
}

// Re-executing an issue replaces its earlier task unless the development engine works on it.
TEST_F(ChatExecuteNow, ReExecutionOfAnIssue) {
  const struct {
    const char* status;
    bool replaced;
  } cases[] = {{"pending", true},      {"failed", true},
               {"blocked", true},      {"cancelled", true},
               {"in_progress", false}, {"awaiting_verification", false},
               {"pending_retry", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Starts each case with no list, so that the task written next is at index 0, where its status
    // is changed below.
    fs::remove(list_file(TaskList::issue));
    const std::string issue_id = new_issue(std::string("Broken ") + c.status, "open");
    auto request = chat_request("issue_chat", "first try");
    request.issue_ids = {issue_id};
    enqueue(request);
    // Adds a task of another issue behind the first and then sets the status under test. The extra
    // task shows that a replacement removes just the tasks of the issue being run again.
    task_lists::modify_list(list_file(TaskList::issue), [&](oj& tasks) {
      tasks.push_back(oj{{"id", 99}, {"issue_ids", oj::array({"issue_other"})}});
      tasks[0]["status"] = c.status;
      return true;
    });
    // Taken after the edit above, so a refused execution can be compared with it byte for byte.
    const std::string before = qvtest::read_file(list_file(TaskList::issue));

    request.message = "second try";
    request.message_id = "msg-2";
    if (c.replaced) {
      enqueue(request);
      const oj tasks = tasks_of(TaskList::issue);
      // The old task is dropped and the new one appended, so the foreign task 99 moves to the
      // front: two tasks, not three.
      ASSERT_EQ(tasks.size(), 2u);
      EXPECT_EQ(tasks[0]["id"], 99);
      EXPECT_EQ(tasks[1]["steps"], oj::array({"second try"}));
      EXPECT_EQ(tasks[1]["status"], "pending");
      EXPECT_EQ((*get_issue(project_, issue_id))["active_message_id"], "msg-2");
    } else {
      try {
        enqueue(request);
        // Reached when no exception was thrown. The failure is recorded without throwing, so the
        // catch block cannot swallow it.
        ADD_FAILURE() << "the execution was not refused";
      } catch (const ConflictError& e) {
        EXPECT_NE(std::string(e.what()).find(c.status), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("正在执行中"), std::string::npos) << e.what();
      }
      // The refusal has to come before any write: the list keeps its bytes and the issue still
      // points at the first message.
      EXPECT_EQ(qvtest::read_file(list_file(TaskList::issue)), before);
      EXPECT_EQ((*get_issue(project_, issue_id))["active_message_id"], "msg-1");
    }
  }
}

// A list that exists but holds no readable task list is never replaced by a one-task list.
TEST_F(ChatExecuteNow, DamagedListIsRefusedAndKept) {
  const std::string issue_id = new_issue("Crash", "open");
  const struct {
    TaskList list;
    const char* content;
    const char* module;
    std::vector<std::string> issue_ids;
  } cases[] = {
      {TaskList::chat, "[{\"id\": 1,", "qa", {}},
      {TaskList::chat, "\"just text\"", "qa", {}},
      {TaskList::issue, "not json", "issue_chat", {issue_id}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    qvtest::write_file(list_file(c.list), c.content);
    auto request = chat_request(c.module, "go");
    request.issue_ids = c.issue_ids;
    EXPECT_THROW(enqueue(request), task_lists::TaskListDamagedError);
    // Compares the raw text, because a damaged file cannot be parsed and has to stay available for
    // repair.
    EXPECT_EQ(qvtest::read_file(list_file(c.list)), c.content);
    fs::remove(list_file(c.list));
  }
  // The issue list was refused before the issue was touched, so it is not left as executing
  // without a task.
  EXPECT_EQ((*get_issue(project_, issue_id))["status"], "open");
}

TEST_F(ChatExecuteNow, EmptyRequestIsRefused) {
  try {
    // Blanks, a newline and a tab: the message is judged after trimming, and no list file may be
    // created for it.
    enqueue(chat_request("qa", " \n\t "));
    ADD_FAILURE() << "no error";
  } catch (const InvalidInputError& e) {
    EXPECT_STREQ(e.what(), "执行内容为空");
  }
  EXPECT_FALSE(fs::exists(list_file(TaskList::chat)));
}

TEST_F(ChatExecuteNow, DeliberationSourceIsCleaned) {
  auto request = chat_request("deliberation", "apply the decision");
  request.deliberation_source =
      oj{{"source_session_id", "sess-1"}, {"plan_id", ""}, {"doc_path", "deliberation-docs/d.md"},
         {"tags", oj::array()}, {"extra", oj::object()}, {"none", nullptr}, {"round", 0}};
  const oj expected = oj{{"source_session_id", "sess-1"}, {"doc_path", "deliberation-docs/d.md"}, {"round", 0}};
  oj out = enqueue(request);
  // The cleaned source appears in three places, the result, the task and the contract's origin,
  // and all three must agree.
  EXPECT_EQ(out["deliberation_source"], expected);
  EXPECT_EQ(out["task"]["deliberation_source"], expected);
  EXPECT_EQ(out["task"]["exec_contract"]["origin_ref"]["deliberation_source"], expected);

  // Nothing is left after cleaning, so the key is omitted everywhere instead of being stored as an
  // empty object.
  request.deliberation_source = oj{{"plan_id", ""}};
  out = enqueue(request);
  EXPECT_FALSE(out.contains("deliberation_source"));
  EXPECT_FALSE(out["task"].contains("deliberation_source"));
  EXPECT_FALSE(out["task"]["exec_contract"]["origin_ref"].contains("deliberation_source"));
}

TEST_F(ChatExecuteNow, CompletionCheckFromTheTaskFile) {
  const fs::path file = list_file(TaskList::chat);
  // Tasks 1 and 2 count as done, one through awaiting_verification and one through passes. Task 4
  // is completed, but its passes value is false, so the status alone does not count.
  qvtest::write_file(file, R"([{"id": 1, "status": "awaiting_verification"}, {"id": 2, "status": "completed", "passes": true},
                              {"id": "3", "status": "in_progress"}, {"id": 4, "status": "completed", "passes": false}])");
  const oj base = oj{{"ok", true}, {"features_completed", oj::array({9})}};
  const struct {
    oj task_id;
    bool added;
  } cases[] = {{1, true}, {"2", true}, {3, false}, {4, false}, {5, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.task_id.dump());
    const oj out = ensure_coder_completed_from_task_file(base, file, c.task_id);
    if (c.added) {
      // The id is appended in the type the caller used, behind the entries already there; the
      // other fields of the result are kept.
      EXPECT_EQ(out["features_completed"], oj::array({9, c.task_id}));
      EXPECT_EQ(out["ok"], true);
    } else {
      EXPECT_EQ(out, base);
    }
  }
  // Already listed (as text): unchanged; an unreadable file or one that is no array: unchanged.
  const oj listed = oj{{"features_completed", oj::array({"1"})}};
  EXPECT_EQ(ensure_coder_completed_from_task_file(listed, file, 1), listed);
  // A list wrapped in an object is not unwrapped here, although enqueueing accepts that form for
  // the feature list.
  qvtest::write_file(file, R"({"features": [{"id": 1, "passes": true}]})");
  EXPECT_EQ(ensure_coder_completed_from_task_file(base, file, 1), base);
  EXPECT_EQ(ensure_coder_completed_from_task_file(base, project_ / "missing.json", 1), base);
  // A result without the list gets one.
  qvtest::write_file(file, R"([{"id": 1, "passes": true}])");
  // A true passes value is enough even when the task has no status.
  EXPECT_EQ(ensure_coder_completed_from_task_file(oj::object(), file, 1), (oj{{"features_completed", oj::array({1})}}));
}

}  // namespace
}  // namespace quorvanel
