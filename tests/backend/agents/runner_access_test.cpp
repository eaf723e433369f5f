// What a run may do, as each tool is told: a read-only run and a run with a tool list are
// honoured by all three runners (no writing, no shell, no approvals bypassed; an empty list is
// no tools), and the MCP servers reach the tools in a way they honour.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "backend/agents/cli_runner.h"
#include "backend/agents/codex_runner.h"
#include "backend/agents/gemini_runner.h"
#include "backend/agents/runner_factory.h"
#include "backend/workspace/ecosystem/agent_resources.h"
#include "backend/workspace/ecosystem/neutral_store.h"
#include "tests/backend/agents/runner_test_util.h"
#include "tests/support/fake_agent.h"

namespace quorvanel {
namespace {

using namespace std::chrono_literals;
using qvtest::oj;
using qvtest::out_step;
using Args = std::vector<std::string>;

// Compares whole arguments, so a flag joined to its value, as in "--flag=value", is not found by
// the flag's name.
bool has(const Args& args, const std::string& a) { return std::find(args.begin(), args.end(), a) != args.end(); }
// Looks at every occurrence, which matters for a flag such as -c that can be given more than once.
// Writing i + 1 < size() also keeps an empty list from wrapping the unsigned size.
bool has_pair(const Args& args, const std::string& a, const std::string& b) {
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == a && args[i + 1] == b) return true;
  return false;
}
// The value after `a`, or "<none>".
std::string value_of(const Args& args, const std::string& a) {
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == a) return args[i + 1];
  return "<none>";
}

class RunAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qvtest::use_offline_prices();
    // One instance for each tool. args_of picks the runner by these ids, so the ids and types here
    // must match the choice made there.
    qvtest::set_provider_instances(
        nlohmann::json::array({{{"id", "o1"}, {"type", "openai"}, {"name", "O"}},
                               {{"id", "c1"}, {"type", "claude"}, {"name", "C"}},
                               {{"id", "g1"}, {"type", "gemini"}, {"name", "G"}}}),
        "c1");
  }

  // The argument vector of one run of `tool` with `options` (and a resumed session when given).
  Args args_of(const std::string& tool, const RunOptions& options, const std::string& session = "") {
    // The fake lives for this one call, so several tools can be tried in turn within a test. The
    // arguments are copied out before it goes.
    qvtest::FakeAgent agent(tool);
    if (tool == "codex")
      agent.set_scenario({{"steps", {out_step({{"type", "item.completed"}, {"item", {{"type", "agent_message"}, {"text", "ok"}}}})}}});
    else if (tool == "gemini")
      agent.set_scenario({{"steps", {out_step({{"type", "message"}, {"role", "assistant"}, {"content", "ok"}})}}});
    else
      agent.set_scenario({{"steps", {out_step(qvtest::assistant_line({qvtest::text_block("ok")})), out_step(qvtest::result_line({}))}}});
    const std::string id = tool == "codex" ? "o1" : tool == "gemini" ? "g1" : "c1";
    auto runner = get_runner(project.path(), id, log.callback(), {}, {}, "reviewer");
    // Must come before run, which builds the command line. An empty string stands for a new
    // session.
    if (!session.empty()) runner->set_session_id(session);
    runner->run("", "task", options);
    const oj record = agent.record();
    Args args;
    for (const auto& a : record["argv"]) args.push_back(a.get<std::string>());
    return args;
  }

  qvtest::TempDir project;
  qvtest::EventLog log;
};

TEST_F(RunAccessTest, AReadOnlyRunCanNeitherWriteNorRunCommandsWithAnyTool) {
  RunOptions read_only;
  read_only.read_only = true;
  // A new session and a resumed one are told the sandbox mode in different ways, so both are
  // tried.
  for (const std::string session : {"", "th-1"}) {
    SCOPED_TRACE(session);
    Args codex = args_of("codex", read_only, session);
    EXPECT_FALSE(has(codex, "--dangerously-bypass-approvals-and-sandbox"));
    // A resumed run gets the mode as a configuration override instead of the --sandbox flag.
    // Without it, resuming could lift the limit that the first turn had.
    if (session.empty()) EXPECT_TRUE(has_pair(codex, "--sandbox", "read-only"));
    else EXPECT_TRUE(has_pair(codex, "-c", "sandbox_mode=\"read-only\""));
    EXPECT_FALSE(has(codex, "workspace-write"));
  }
  Args gemini = args_of("gemini", read_only);
  // The approval mode's value is an argument of its own, so looking for the bare word is enough.
  EXPECT_FALSE(has(gemini, "yolo"));
  Args claude = args_of("claude", read_only);
  // Claude is given the reading tools by name, and neither way of bypassing its permission checks
  // may appear.
  EXPECT_EQ(value_of(claude, "--tools"), "Read,Grep,Glob");
  EXPECT_FALSE(has(claude, "--dangerously-skip-permissions"));
  EXPECT_FALSE(has(claude, "bypassPermissions"));
}

// Claude takes the list as it is. Codex and Gemini know just two levels here: "Read,Grep" makes
// them read-only, while "Read,Edit,Bash" leaves them unrestricted.
TEST_F(RunAccessTest, AToolListLimitsEveryTool) {
  struct Case {
    std::optional<std::vector<std::string>> tools;
    std::string claude_tools;
    bool read_only;  // what Codex and Gemini make of the list
  } cases[] = {
      {std::vector<std::string>{}, "", true},                     // no tools at all, never "all"
      {std::vector<std::string>{"Read", "Grep"}, "Read,Grep", true},
      {std::vector<std::string>{"Read", "Edit", "Bash"}, "Read,Edit,Bash", false},
      {std::nullopt, "<none>", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.claude_tools);
    RunOptions options;
    options.allowed_tools = c.tools;
    EXPECT_EQ(value_of(args_of("claude", options), "--tools"), c.claude_tools);
    Args codex = args_of("codex", options);
    // The two Codex checks are opposites, so a run with both flags or with neither fails in every
    // case.
    EXPECT_EQ(has_pair(codex, "--sandbox", "read-only"), c.read_only);
    EXPECT_EQ(has(codex, "--dangerously-bypass-approvals-and-sandbox"), !c.read_only);
    EXPECT_EQ(has(args_of("gemini", options), "yolo"), !c.read_only);
  }
}

TEST_F(RunAccessTest, AClaudeSessionWithAToolListGetsOnlyThoseTools) {
  qvtest::FakeAgent agent;
  // No turns are scripted, since only the start of the session matters here.
  agent.set_scenario({{"turns", oj::array()}});
  CLIAgentRunner runner(project.path(), log.callback(), StopCallback{}, nullptr, "qa", "c1");
  runner.timings.kill_wait = 2s;
  InteractiveOptions options;
  options.allowed_tools = std::vector<std::string>{};
  runner.start_interactive("You chat.", options);
  // The child writes its record after it has started, so reading it straight after
  // start_interactive could come too early.
  ASSERT_TRUE(qvtest::eventually([&] { return agent.record().is_object(); }));
  const oj record = agent.record();
  Args args;
  for (const auto& a : record["argv"]) args.push_back(a.get<std::string>());
  EXPECT_EQ(value_of(args, "--tools"), "") << "an empty list is no tools";
  // The list of tools allowed without asking has to be empty as well, so that it names nothing the
  // first list leaves out.
  EXPECT_EQ(value_of(args, "--allowedTools"), "");
  runner.stop_interactive();
}

TEST_F(RunAccessTest, CodexGetsTheProjectsMcpServersOnItsCommandLineWithTheirSecretsInItsEnvironment) {
  qvtest::FakeAgent agent("codex");
  agent.set_scenario({{"steps", {out_step({{"type", "item.completed"}, {"item", {{"type", "agent_message"}, {"text", "ok"}}}})}}});
  // The project's own server, with a secret; the project folder is not trusted by codex.
  qvtest::write_file(agent_config_dir(project.path()).display() + "/mcp.json",
                     oj{{"servers", {{"docs", {{"command", "npx"}, {"args", {"-y", "docs-server"}}}}}}}.dump());
  // The second file names the same server and adds only its environment. The two entries are
  // merged, the command coming from one file and the secret from the other.
  qvtest::write_file(agent_config_dir(project.path()).display() + "/mcp.local.json",
                     oj{{"servers", {{"docs", {{"env", {{"DOCS_TOKEN", "tok-secret-1"}}}}}}}}.dump());
  auto runner = get_runner(project.path(), "o1", log.callback(), {}, {}, "coder");
  runner->run("", "task");
  oj record = agent.record();
  std::vector<std::string> names = record["codex_mcp_servers"];
  // Sorted so that the comparison does not depend on the order in which the servers were passed.
  std::sort(names.begin(), names.end());
  // The project's server; neither the file tools (not installed here) nor the platform server
  // (no script in this build).
  EXPECT_EQ(names, (std::vector<std::string>{"docs"})) << record["argv"].dump();
  // The whole vector is searched as one text, so the secret is found even inside a longer
  // configuration argument.
  const std::string argv = record["argv"].dump();
  EXPECT_EQ(argv.find("tok-secret-1"), std::string::npos) << "no secret on the command line";
  // Shows that the secret was moved and not just dropped: the server can still read it from the
  // environment.
  EXPECT_EQ(record["env"]["DOCS_TOKEN"], "tok-secret-1");
}

TEST_F(RunAccessTest, GeminiIsNotGivenAPlatformServerWhoseScriptIsMissing) {
  // The test means something only while the script is absent. If a build provides it, this stops
  // the test here instead of letting the loop below pass for no reason.
  ASSERT_FALSE(std::filesystem::exists(platform_mcp_server_script())) << "the test build has no platform server";
  qvtest::FakeAgent agent("gemini");
  agent.set_scenario({{"steps", {out_step({{"type", "message"}, {"role", "assistant"}, {"content", "ok"}})}}});
  auto runner = get_runner(project.path(), "g1", log.callback(), {}, {}, "coder");
  runner->run("", "task");
  const oj record = agent.record();
  // Makes sure that the fake did record a list, since looping over a missing value would check
  // nothing. An empty list is a valid outcome.
  ASSERT_TRUE(record["gemini_mcp_servers"].is_array()) << record.dump().substr(0, 300);
  for (const auto& server : record["gemini_mcp_servers"])
    EXPECT_FALSE(server["script_missing"].get<bool>()) << server.dump();
}

}  // namespace
}  // namespace quorvanel
