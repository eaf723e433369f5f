// Plans generated from a conversation against a loopback fake vendor: the prompt (cut at the
// message, the last 40, references inside the project only), fenced answers, the faults of
// input and answer, the confirmation for a running plan and the merge of its steps, invented
// ids, and the retries after 2, 4 and 8 seconds.
#include "backend/projects/plan_generator.h"

#include <gtest/gtest.h>

#include "backend/projects/plan_service.h"
#include "backend/utils/process_object.h"
#include "tests/support/fresh_home.h"
#include "tests/support/local_http_server.h"
#include "tests/support/provider_fixture.h"
#include "tests/support/test_support.h"

namespace quorvanel::plan_generator {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The file list goes out as a bare string and the line count as the string "20", so a test that
// reads back the number 20 also covers the conversion of loosely typed answers.
std::string plan_answer_json(const std::string& action, const std::string& target, const json& steps) {
  return json{{"action", action}, {"target_plan_id", target}, {"title", "登录功能"}, {"description", "d"},
              {"affected_files", "a.py"}, {"estimated_lines", "20"}, {"has_architecture_change", false}, {"steps", steps}}
      .dump();
}

// Each test runs against its own project folder, conversation and fake vendor. All fields are
// built before the constructor body runs, which is why vendor_.url() can be used there.
class PlanGenerator : public ::testing::Test {
 protected:
  PlanGenerator() {
    fs::create_directories(project_);
    qvtest::use_provider("claude", vendor_.url(""), "sk-ant");
    // Conversations come from messages_ instead of stored files, and only for module "product"
    // with id "win_1"; any other window reads as empty. The lambda holds this, so the hook is good
    // only while the fixture lives.
    make_process_object<PlanGeneratorHooks>(PlanGeneratorHooks{
        .load_conversations = [this](const fs::path&, const std::string& module, const std::string& id) -> json {
          return module == "product" && id == "win_1" ? messages_ : json::array();
        }});
  }
  // Wraps the text as the single text block of a vendor reply. It stays the answer to every later
  // request until it is replaced.
  void answer(const std::string& text) { answer_ = json{{"content", {{{"type", "text"}, {"text", text}}}}}.dump(); }
  // Reads the last request received, so at least one must have reached the vendor before this is
  // called.
  std::string sent_prompt() { return json::parse(vendor_.requests().back().body)["messages"][0]["content"]; }
  PlanRequest request(const std::string& message_id = "") {
    PlanRequest r{.conversation_id = "win_1", .message_id = message_id, .project_id = "p1"};
    // Records the pause in milliseconds instead of sleeping, which keeps the retry test fast and
    // lets it check the exact delays.
    r.wait = [this](std::chrono::milliseconds d) { waits_.push_back(d.count()); };
    return r;
  }

  fs::path project_ = qvtest::home() / "proj";
  json messages_ = json::array();
  std::string answer_;
  std::vector<long long> waits_;
  // Requests still to be answered with status 500; the handler counts it down and then serves
  // answer_.
  int failures_ = 0;
  // Must stay the last field: the handler reads failures_ and answer_, so the server has to be
  // built after them and destroyed before them.
  qvtest::LocalHttpServer vendor_{[this](const qvtest::SeenRequest&) {
    if (failures_ > 0) {
      --failures_;
      return qvtest::Reply{.status = 500, .body = "{}"};
    }
    return qvtest::Reply{.body = answer_};
  }};
};

TEST_F(PlanGenerator, AFencedAnswerBecomesAPlanFromTheConversationUpToTheMessage) {
  // With msg_98 as the target, the last 40 messages are m59 to m98 (98 - 40 + 1 = 59), so m58 is
  // too old and m99 too late.
  for (int i = 0; i < 100; ++i) messages_.push_back({{"id", "msg_" + std::to_string(i)}, {"role", "user"}, {"content", "m" + std::to_string(i)}});
  // The first reference leads out of the project and must be named but not read. The second has no
  // title, so its path serves as the heading too.
  messages_[98]["mentions"] = {{{"title", "外部"}, {"path", "../secret.txt"}}, {{"path", "docs/a.md"}}};
  qvtest::write_file(project_ / "docs/a.md", "文档内容");
  // scope_files is a plain string here and comes back below as the array ["a.py"].
  answer("```json\n" + plan_answer_json("create", "", json::array({{{"step_id", "s1"}, {"title", "t"}, {"scope_files", "a.py"}}})) + "\n```");
  const auto plan = generate_plan_from_context(project_, request("msg_98"));
  EXPECT_EQ(plan["title"], "登录功能");
  EXPECT_EQ(plan["source"], "conversation");
  EXPECT_EQ(plan["source_ref"], "win_1");
  EXPECT_EQ(plan["estimated_lines"], 20);
  EXPECT_EQ(plan["status"], "approved") << "one file, few lines: approved by rule";
  EXPECT_EQ(plan["steps"][0]["scope_files"], nlohmann::ordered_json::array({"a.py"}));
  const std::string prompt = sent_prompt();
  EXPECT_EQ(prompt.find("[user] m58\n"), std::string::npos);
  EXPECT_NE(prompt.find("## 完整对话上下文\n[user] m59"), std::string::npos) << "the last 40 up to msg_98";
  EXPECT_EQ(prompt.find("m99"), std::string::npos);
  EXPECT_NE(prompt.find("### @外部 (../secret.txt)\n[跳过项目外引用: ../secret.txt]"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("### @docs/a.md (docs/a.md)\n文档内容"), std::string::npos);
  EXPECT_NE(prompt.find("## 当前项目活跃 Plan\n无"), std::string::npos);
  const json sent = json::parse(vendor_.requests().back().body);
  EXPECT_EQ(sent["max_tokens"], 2400);
  EXPECT_FALSE(sent["system"].get<std::string>().empty());
}

TEST_F(PlanGenerator, FaultsOfInputAndAnswerStoreNothing) {
  // The conversation needs at least one message, or every case below would stop at the empty
  // conversation fault before an answer is read.
  messages_ = json::array({{{"id", "msg_1"}, {"role", "user"}, {"content", "hi"}}});
  // Pairs of raw answer and exact error. Steps are numbered from 1 in the message: the second
  // entry has the title " ", which counts as missing, hence "Step 2".
  const std::pair<std::string, std::string> answers[] = {
      {"[1, 2]", "AI 返回格式错误，根节点必须是 JSON object"},
      {"not json", "AI 返回非法 JSON，无法生成 Plan。原始: not json"},
      {plan_answer_json("create", "", json::array()), "AI 生成的 Plan 缺少有效 steps"},
      {plan_answer_json("create", "", json::array({{{"title", "a"}}, {{"title", " "}}})), "Step 2 缺少 title 字段"},
      {" ", "AI 未返回可解析的 Plan 内容"},
  };
  for (const auto& [text, error] : answers) {
    answer(text);
    try {
      generate_plan_from_context(project_, request());
      // Reached only if generation returns a plan, which is itself the failure.
      ADD_FAILURE() << text;
    } catch (const PlanGenerationError& e) {
      EXPECT_EQ(e.what(), error);
    }
  }
  auto fails_with = [&](PlanRequest r, const std::string& error) {
    try {
      generate_plan_from_context(project_, r);
      ADD_FAILURE() << error;
    } catch (const PlanGenerationError& e) {
      EXPECT_EQ(e.what(), error);
    }
  };
  // The vendor's answer is still the blank " " from the loop, so getting these other messages
  // shows that faults of input are reported ahead of faults of the answer.
  fails_with(request("msg_9"), "未找到目标消息: msg_9");
  PlanRequest other = request();
  other.conversation_id = "win_2";
  fails_with(other, "未找到对话窗口或对话为空: win_2");
  qvtest::use_provider("claude", vendor_.url(""), "");
  fails_with(request(), "未配置 API Key，无法生成 Plan");
  // This replaces the whole configuration with one that sets up no usable provider entry; reload()
  // has to follow, as the file is written behind the config object's back.
  qvtest::write_file(qvtest::home() / ".kelvory" / "config.yaml", "provider: anthropic\n");
  config().reload();
  fails_with(request(), "未配置 provider，无法生成 Plan");
  // Nine failed generations, five by answer and four by input or configuration, leave no plan
  // behind.
  EXPECT_EQ(list_plans(project_).size(), 0u);
}

TEST_F(PlanGenerator, ARunningPlanIsUpdatedOnlyWithPermissionAndKeepsItsStepProgress) {
  // The steps carry no step_id. The answer below addresses the second one as "s2", so the test
  // relies on create_plan numbering them.
  NewPlan running{.title = "旧计划", .description = "old", .steps = nlohmann::ordered_json::array({{{"title", "a"}}, {{"title", "b"}}})};
  running.affected_files = std::vector<std::string>{"x"};
  running.estimated_lines = 5;
  running.has_architecture_change = false;
  const std::string id = create_plan(project_, running)["plan_id"];
  ASSERT_TRUE(update_plan(project_, id, {.status = "in_progress"}));
  auto steps = get_plan(project_, id)->at("steps");
  steps[1]["status"] = "completed";
  steps[1]["task_id"] = "T-7";
  ASSERT_TRUE(update_plan(project_, id, {.steps = steps}));

  answer(plan_answer_json("update", id, json::array({{{"step_id", "s2"}, {"title", "b2"}}, {{"step_id", "s3"}, {"title", "c"}}})));
  // Without a conversation id the request is still valid. As the target is in progress and no
  // permission is given, the result is a proposal, and the stored title below is unchanged.
  const auto confirm = generate_plan_from_context(project_, {.project_id = "p1"});
  EXPECT_EQ(confirm["requires_confirmation"], true);
  EXPECT_EQ(confirm["reason"], "target_plan_in_progress");
  EXPECT_EQ(confirm["target_plan_title"], "旧计划");
  EXPECT_EQ(confirm["generated_plan"]["steps"].size(), 2u);
  EXPECT_EQ(get_plan(project_, id)->at("title"), "旧计划");

  const auto updated = generate_plan_from_context(project_, {.project_id = "p1", .allow_update_in_progress = true});
  EXPECT_EQ(updated["title"], "登录功能");
  // Progress follows the step_id, not the position or title: "s2" was second and called "b", is
  // now first and called "b2", and keeps its status and task. "s3" is new and starts as pending.
  EXPECT_EQ(updated["steps"][0]["status"], "completed");
  EXPECT_EQ(updated["steps"][0]["task_id"], "T-7");
  EXPECT_EQ(updated["steps"][1]["status"], "pending");
}

TEST_F(PlanGenerator, AnInventedIdCreatesAndFailuresAreRetriedAfterTwoFourAndEightSeconds) {
  // Three failures use up the waits of 2000, 4000 and 8000 ms, and the fourth request succeeds.
  failures_ = 3;
  answer(plan_answer_json("update", "plan-invented", json::array({{{"title", "t"}}})));
  PlanRequest no_window = request();
  // messages_ is empty in this test, so keeping "win_1" would fail as an empty conversation.
  no_window.conversation_id.clear();
  const auto plan = generate_plan_from_context(project_, no_window);
  // An update that names an unknown plan turns into a create, and the new plan does not take over
  // the id from the answer.
  EXPECT_NE(plan["plan_id"], "plan-invented");
  EXPECT_EQ(plan["title"], "登录功能");
  EXPECT_EQ(waits_, (std::vector<long long>{2000, 4000, 8000}));
  EXPECT_EQ(vendor_.request_count(), 4u);
}

TEST_F(PlanGenerator, ProviderFunctions) {
  // Keys are trimmed, auth_token wins over api_key, and an entry with neither gives an empty
  // string rather than an error.
  EXPECT_EQ(_get_api_key(json{{"api_key", " k "}}), "k");
  EXPECT_EQ(_get_api_key(json{{"api_key", "k"}, {"auth_token", "t"}}), "t");
  EXPECT_EQ(_get_api_key(json::object()), "");
  EXPECT_EQ(_get_provider_config(project_)["id"], "c0000001");
  EXPECT_EQ(_extract_text_from_response(json::parse(R"({"content": [{"text": ""}, {"text": "x"}]})"), "claude"), "x");
}

}  // namespace
}  // namespace quorvanel::plan_generator
