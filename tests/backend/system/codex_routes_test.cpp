// Codex review and rescue tasks through their routes with the fake `codex` (JSONL as the real
// tool writes it, its start-up warning and metadata error item included): the command lines
// and standard input of each job, the parsed text and usage, failures, refused inputs, the
// task table (status, result, retention), and a cancel or shutdown that ends the process group.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "backend/agents/codex_runner.h"
#include "backend/foundation/settings/config.h"
#include "backend/system/codex_routes.h"
#include "backend/system/codex_tool_service.h"
#include "backend/utils/process_object.h"
#include "tests/backend/system/system_fixture.h"
#include "tests/support/fake_agent.h"
#include "tests/support/git_fixture.h"

namespace quorvanel {
namespace {

using ojson = nlohmann::ordered_json;

ojson agent_message(const ojson& content) {
  return qvtest::out_step({{"type", "item.completed"}, {"item", {{"type", "agent_message"}, {"content", content}}}});
}

class CodexRoutesTest : public system_test::SystemRoutesTest {
 protected:
  // The project is a git repository: a review reads its changes (the tool refuses any other
  // folder).
  CodexRoutesTest() {
    reset_process_object<CodexToolService>();
    qvtest::make_git_repo(project_);
  }
  ~CodexRoutesTest() override { reset_process_object<CodexToolService>(); }

  // The state of a task once it is no longer pending or running.
  ojson wait_finished(const std::string& task_id) {
    ojson t;
    for (int i = 0; i < 1000; ++i) {
      t = get_json("/api/projects/p1/codex/status?task_id=" + task_id);
      if (t["state"] != "pending" && t["state"] != "running") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return t;
  }
  ojson wait_state(const std::string& task_id, const std::string& state) {
    ojson t;
    for (int i = 0; i < 1000 && t["state"] != state; ++i) {
      t = get_json("/api/projects/p1/codex/status?task_id=" + task_id);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return t;
  }

  qvtest::FakeAgent codex_{"codex"};
};

TEST_F(CodexRoutesTest, EachJobBuildsItsCommandLineAndStandardInput) {
  codex_.set_scenario({{"steps", ojson::array()}});
  struct Case {
    std::string route;
    ojson body;
    std::vector<std::string> args;  // after the program
    std::string stdin_text;
  };
  const std::string adversarial =
      "Review this code as an adversarial reviewer. Question the implementation, design choices, hidden assumptions, and "
      "tradeoffs.";
  // The fake refuses what codex 0.177.3 refuses (its exec, exec review and exec resume
  // options): every line here is one the tool accepts.
  const std::string write = "sandbox_mode=\"workspace-write\"";
  const std::string snapshot = CODEX_NO_SHELL_SNAPSHOT_SETTING;
  const std::vector<Case> cases = {
      {"review", {{"background", false}}, {"exec", "review", "--json", "-c", snapshot, "-c", write, "--uncommitted"}, ""},
      {"review", {{"background", false}, {"base_branch", "main"}}, {"exec", "review", "--json", "-c", snapshot, "-c", write, "--base", "main"}, ""},
      {"review", {{"background", false}, {"focus", "locks"}}, {"exec", "--json", "-c", snapshot, "--sandbox", "workspace-write", "-"},
       "Review this code. Focus on: locks Review uncommitted changes."},
      {"review", {{"background", false}, {"adversarial", true}, {"focus", "locks"}, {"base_branch", "dev"}},
       {"exec", "--json", "-c", snapshot, "--sandbox", "workspace-write", "-"}, adversarial + " Focus on: locks Compare against branch: dev"},
      {"rescue", {{"background", false}, {"task", "fix the build"}},
       {"exec", "--json", "-c", snapshot, "--skip-git-repo-check", "--sandbox", "workspace-write", "-"}, "fix the build"},
      {"rescue", {{"background", false}, {"task", "t"}, {"model", "gpt-x"}, {"effort", "high"}, {"resume_session", "sess-1"}},
       {"exec", "resume", "--json", "-c", snapshot, "--skip-git-repo-check", "-c", write, "-m", "gpt-x", "-c",
        "model_reasoning_effort=\"high\"", "sess-1", "-"},
       "t"},
  };
  // With a codex instance that has a key, its custom endpoint comes as the runner gives it.
  const std::string key = "sk-codex-0123456789";
  qvtest::EnvGuard no_key("OPENAI_API_KEY", std::nullopt);
  const std::vector<std::string> provider = codex_custom_provider_args("https://gw.example");
  ASSERT_FALSE(provider.empty());
  for (const bool with_instance : {false, true}) {
    SCOPED_TRACE(with_instance ? "codex instance" : "no instance");
    config().modify([&](ConfigSettings& s) {
      s.custom_providers = with_instance ? nlohmann::json::array({{{"id", "o0"}, {"type", "codex"}, {"api_key", ""}},
                                                                  {{"id", "c0"}, {"type", "claude"}, {"api_key", "sk-ant-x"}},
                                                                  {{"id", "o1"}, {"type", "codex"}, {"api_key", key},
                                                                   {"base_url", "https://gw.example"}}})
                                         : nlohmann::json::array();
    });
    for (const Case& c : cases) {
      const ojson answer = post_json("/api/projects/p1/codex/" + c.route, c.body);
      EXPECT_EQ(answer["success"], true) << c.body.dump() << answer.dump();
      const ojson rec = codex_.record();
      std::vector<std::string> args = rec["argv"].get<std::vector<std::string>>();
      args.erase(args.begin());
      std::vector<std::string> expected = c.args;
      // The instance's options before the positional arguments.
      const size_t positional = rec["codex_positional"].size();
      if (with_instance) expected.insert(expected.end() - static_cast<std::ptrdiff_t>(positional), provider.begin(), provider.end());
      EXPECT_EQ(args, expected) << c.body.dump();
      EXPECT_EQ(rec["stdin"], c.stdin_text) << c.body.dump();
      EXPECT_EQ(rec["cwd"], std::filesystem::canonical(project_).string());
      EXPECT_EQ(rec["env"].value("OPENAI_API_KEY", ""), with_instance ? key : "");
      EXPECT_EQ(rec["env"].value("CODEX_API_KEY", ""), with_instance ? key : "sk-exported-0123456789");
    }
  }
  config().modify([](ConfigSettings& s) { s.custom_providers = nlohmann::json::array(); });

  // The settings are the rescue's defaults; the request's values win.
  EXPECT_EQ(get_json("/api/codex/config"), (ojson{{"effort", ""}, {"model", ""}}));
  EXPECT_EQ(post_json("/api/codex/config", {{"model", "m-set"}, {"effort", nullptr}}), (ojson{{"success", true}}));
  EXPECT_EQ(get_json("/api/codex/config"), (ojson{{"effort", ""}, {"model", "m-set"}}));
  post_json("/api/projects/p1/codex/rescue", {{"background", false}, {"task", "t"}});
  EXPECT_EQ(codex_.record()["argv"][8], "-m");
  EXPECT_EQ(codex_.record()["argv"][9], "m-set");
}

// What a user meets first: an OpenAI key on the default address, the answer in the item's text
// (as codex 0.177.3 writes it), and a rescue in a project that is no git repository.
TEST_F(CodexRoutesTest, ReviewAndRescueAnswerWithCodexsTextOnTheDefaultAddress) {
  qvtest::EnvGuard exported("CODEX_API_KEY", std::nullopt);
  const std::string key = "sk-proj-default-0123456789";
  config().modify([&](ConfigSettings& s) {
    s.custom_providers = nlohmann::json::array({{{"id", "o1"}, {"type", "codex"}, {"api_key", key}}});
  });
  const ojson answer = qvtest::out_step(
      {{"type", "item.completed"}, {"item", {{"id", "item_3"}, {"type", "agent_message"}, {"text", "发现 2 个问题。"}}}});
  codex_.set_scenario({{"steps", {qvtest::out_step({{"type", "thread.started"}, {"thread_id", "th-1"}}), answer}}});
  for (const char* route : {"review", "rescue"}) {
    SCOPED_TRACE(route);
    if (std::string(route) == "rescue") std::filesystem::remove_all(project_ / ".git");
    const ojson res = post_json(std::string("/api/projects/p1/codex/") + route, {{"background", false}, {"task", "修复构建"}});
    EXPECT_EQ(res["success"], true) << res.dump();
    EXPECT_EQ(res["output"], "发现 2 个问题。");
    EXPECT_EQ(codex_.record()["env"]["CODEX_API_KEY"], key);
  }
  config().modify([](ConfigSettings& s) { s.custom_providers = nlohmann::json::array(); });
}

TEST_F(CodexRoutesTest, OutputTextAndUsageAreParsedFromTheJsonLines) {
  codex_.set_scenario({{"steps",
                        {qvtest::out_step({{"type", "thread.started"}, {"thread_id", "th-1"}}),
                         qvtest::out_step("plain words from the tool"), agent_message({{{"type", "output_text"}, {"text", "Hello"}}, "world"}),
                         qvtest::out_step({{"type", "turn.completed"},
                                           {"usage", {{"input_tokens", 1000}, {"cached_input_tokens", 800}, {"output_tokens", 50}}}})}}});
  std::vector<std::pair<std::string, ojson>> events;
  std::mutex mu;
  const ojson res = codex_tool_service().review({.project_dir = project_.string(), .on_event = [&](const std::string& t, const ojson& d) {
    std::lock_guard lock(mu);
    events.emplace_back(t, d);
  }});
  EXPECT_EQ(res["success"], true);
  EXPECT_EQ(res["output"], "plain words from the tool\nHello\nworld");
  std::vector<std::string> texts;
  ojson usage, stats;
  for (const auto& [type, data] : events) {
    if (type == "agent_text") texts.push_back(data["text"]);
    if (type == "agent_usage") usage = data;
    if (type == "agent_stats") stats = data;
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"plain words from the tool\n", "Hello", "world"}));
  EXPECT_EQ(usage["input_tokens"], 200);
  EXPECT_EQ(usage["cache_read_tokens"], 800);
  EXPECT_EQ(usage["output_tokens"], 50);
  EXPECT_EQ(usage["agent_type"], "codex_review");
  EXPECT_EQ(stats["tokens_used"], 1050);
  EXPECT_EQ(stats["num_turns"], 1);

  // A failing run: the task is failed with standard error as its error, not an HTTP error.
  codex_.set_scenario({{"steps", {qvtest::out_step("half done"), ojson{{"err", "boom: quota"}}}}, {"exit_code", 3}});
  const ojson failed = post_json("/api/projects/p1/codex/review", {{"background", false}});
  EXPECT_EQ(failed["success"], false);
  EXPECT_NE(failed["output"].get<std::string>().find("boom: quota"), std::string::npos);
  const ojson listed = get_json("/api/projects/p1/codex/status");
  ASSERT_EQ(listed["tasks"].size(), 2u);
  EXPECT_EQ(listed["tasks"][0]["state"], "failed");
  EXPECT_EQ(get_json("/api/projects/p1/codex/result")["output"], "plain words from the tool\nHello\nworld");
}

TEST_F(CodexRoutesTest, RefusedInputsAndMissingThingsAreHttpErrors) {
  struct Case {
    std::string target;
    ojson body;
    int status;
  };
  const std::vector<Case> cases = {
      {"/api/projects/p1/codex/review", {{"base_branch", "--output=/tmp/x"}}, 400},
      {"/api/projects/p1/codex/review", {{"base_branch", "a..b"}}, 400},
      {"/api/projects/p1/codex/review", {{"base_branch", "x y"}}, 400},
      {"/api/projects/p1/codex/rescue", {{"task", "t"}, {"resume_session", "--dangerously-bypass"}}, 400},
      {"/api/projects/p1/codex/rescue", {{"task", "t"}, {"effort", "high\" -c x=\"1"}}, 400},
      {"/api/codex/config", {{"effort", "max"}}, 400},
      {"/api/projects/p1/codex/rescue", ojson::object(), 422},
      {"/api/projects/nope/codex/review", ojson::object(), 404},
  };
  for (const Case& c : cases) {
    const qvtest::HttpResponse r = call("POST", c.target, c.body.dump());
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body.dump() << " " << r.body;
  }
  EXPECT_EQ(codex_.record(), nullptr) << "nothing was started";
  EXPECT_EQ(get_json("/api/projects/p1/codex/status")["tasks"].size(), 0u);
  EXPECT_EQ(remote("POST", "/api/projects/p1/codex/review", "read", "{}").status, 403);
  EXPECT_EQ(get_json("/api/projects/p1/codex/status?task_id=codex_x"), (ojson{{"error", "任务 codex_x 不存在"}}));
  EXPECT_EQ(get_json("/api/projects/p1/codex/result"), (ojson{{"error", "没有找到已完成的任务"}}));
  EXPECT_EQ(post_json("/api/projects/p1/codex/cancel", ojson::object()), (ojson{{"error", "没有找到可取消的任务"}}));

  const ojson setup = get_json("/api/codex/setup");
  EXPECT_EQ(setup["available"], true);
  EXPECT_EQ(setup["cli_path"], codex_.program().string());
  EXPECT_FALSE(setup["version"].get<std::string>().empty());

  qvtest::EnvGuard no_codex("PATH", "/usr/bin:/bin");
  EXPECT_EQ(get_json("/api/codex/setup")["error"], "Codex CLI 未安装，请运行: npm install -g @openai/codex");
  const qvtest::HttpResponse r = call("POST", "/api/projects/p1/codex/review", "{}");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(get_json("/api/projects/p1/codex/status")["tasks"][0]["state"], "pending");
}

TEST_F(CodexRoutesTest, CancelEndsTheProcessGroupAndIsFinal) {
  codex_.set_scenario({{"steps", {ojson{{"spawn_grandchild", {{"pid_file", (codex_.dir() / "gc.pid").string()}}}},
                                  ojson{{"hang", true}}}}});
  const ojson started = post_json("/api/projects/p1/codex/rescue", {{"task", "long job"}});
  const std::string id = started["task_id"];
  EXPECT_EQ(id.size(), 18u);
  const int grandchild = qvtest::wait_for_pid_file(codex_.dir() / "gc.pid", std::chrono::seconds(10));
  ASSERT_GT(grandchild, 0);
  EXPECT_EQ(wait_state(id, "running")["state"], "running");
  const int pid = codex_.record()["pid"];
  const int pgid = codex_.record()["pgid"];
  EXPECT_EQ(pid, pgid) << "codex leads its own group";

  EXPECT_EQ(post_json("/api/projects/p1/codex/cancel", ojson::object()), (ojson{{"task_id", id}, {"state", "cancelled"}}));
  EXPECT_TRUE(qvtest::process_gone_within(pid, std::chrono::seconds(10)));
  EXPECT_TRUE(qvtest::process_gone_within(grandchild, std::chrono::seconds(10)));
  EXPECT_TRUE(qvtest::live_group_members(pgid).empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(get_json("/api/projects/p1/codex/status?task_id=" + id)["state"], "cancelled") << "the run's end keeps it";
  EXPECT_EQ(post_json("/api/projects/p1/codex/cancel", {{"task_id", id}}),
            (ojson{{"error", "任务状态为 cancelled，无法取消"}}));

  // Shutdown ends a running group too.
  const std::string second = post_json("/api/projects/p1/codex/review", {{"background", true}})["task_id"];
  EXPECT_EQ(wait_state(second, "running")["state"], "running");
  for (int i = 0; i < 500 && codex_.record()["pid"] == pid; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const int second_pid = codex_.record()["pid"];
  codex_tool_service().shutdown();
  EXPECT_TRUE(qvtest::process_gone_within(second_pid, std::chrono::seconds(10)));
}

TEST_F(CodexRoutesTest, TwentyFinishedTasksAreKeptAndTenListed) {
  codex_.set_scenario({{"steps", {qvtest::out_step("ok")}}, {"metadata_warning", false}});
  std::vector<std::string> ids;
  for (int i = 0; i < 22; ++i) ids.push_back(post_json("/api/projects/p1/codex/review", {{"background", false}})["task_id"]);
  const ojson listed = get_json("/api/projects/p1/codex/status");
  ASSERT_EQ(listed["tasks"].size(), 10u);
  EXPECT_EQ(listed["tasks"][0]["task_id"], ids.back());
  // The 22nd creation found 21 finished: the oldest went (the 22nd itself was pending).
  EXPECT_EQ(get_json("/api/projects/p1/codex/status?task_id=" + ids[0])["error"], "任务 " + ids[0] + " 不存在");
  EXPECT_EQ(get_json("/api/projects/p1/codex/status?task_id=" + ids[1])["state"], "completed");
  EXPECT_EQ(get_json("/api/projects/p1/codex/result")["task_id"], ids.back());
  EXPECT_EQ(post_json("/api/projects/p1/codex/cancel", {{"task_id", ids.back()}}),
            (ojson{{"error", "任务状态为 completed，无法取消"}}));
}

}  // namespace
}  // namespace quorvanel
