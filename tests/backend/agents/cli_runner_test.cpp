#include "backend/agents/cli_runner.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <set>

#include "backend/agents/cli_api_error.h"
#include "backend/agents/cli_pid_registry.h"
#include "backend/agents/cli_settings_file.h"
#include "backend/agents/context_error_utils.h"
#include "backend/foundation/stores/usage_db.h"
#include "backend/agents/run_state.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/trace_context.h"
#include "tests/backend/agents/runner_test_util.h"
#include "tests/backend/workspace/mcp_servers_fixture.h"
#include "tests/support/fake_agent.h"
#include "tests/support/fresh_home.h"
#include "tests/support/log_capture.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qvtest::oj;
using qvtest::out_step;
using Clock = std::chrono::steady_clock;

class CliRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override { qvtest::use_offline_prices(); }

  std::unique_ptr<CLIAgentRunner> make_runner(std::shared_ptr<RunState> state = {}, StopCallback stop = {},
                                              RunnerEventCallback on_event = {}) {
    if (!on_event) on_event = log.callback();
    auto runner = std::make_unique<CLIAgentRunner>(project.path(), on_event, stop, state, "coder");
    runner->timings.watchdog_interval = 100ms;
    runner->timings.exit_wait = 2s;
    runner->timings.kill_wait = 2s;
    runner->timings.drain_after_exit = 300ms;
    return runner;
  }

  // The recorded argument vector without the program, the settings path as "<settings>".
  std::vector<std::string> recorded_args() const { return qvtest::recorded_args(agent, "--settings", "<settings>"); }

  std::string pid_file_text() const { return qvtest::read_file(cli_pid_registry::registry_path()); }

  qvtest::FakeAgent agent;
  qvtest::TempDir project;
  qvtest::EventLog log;
};

oj claude_instance(const std::string& id, const oj& extra = oj::object()) {
  oj instance = {{"id", id}, {"type", "claude"}, {"name", "Claude"}, {"model", "claude-sonnet-4-5"}};
  for (auto it = extra.begin(); it != extra.end(); ++it) instance[it.key()] = it.value();
  return instance;
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

RunOptions run_options(std::optional<std::vector<std::string>> tools, bool skip = true) {
  RunOptions options;
  options.allowed_tools = std::move(tools);
  options.skip_permissions = skip;
  return options;
}

TEST_F(CliRunnerTest, ArgumentVectorForEachOptionCombination) {
  // The platform's MCP server (its script installed) comes in a file of its own; the settings
  // only when they hold something (the permissions, the instance).
  qvtest::PlatformServerScript platform_script;
  const std::vector<std::string> bare = {"--print", "--output-format", "stream-json", "--verbose",
                                         "--include-partial-messages", "--mcp-config", "<mcp>"};
  const std::vector<std::string> head = {"--print", "--output-format", "stream-json", "--verbose",
                                         "--include-partial-messages", "--settings", "<settings>", "--mcp-config", "<mcp>"};
  const std::vector<std::string> skip = {"--dangerously-skip-permissions", "--permission-mode", "bypassPermissions"};
  struct Case {
    std::string name;
    RunOptions options;
    std::string system_prompt, session, effort;
    std::vector<std::string> expected;
  } cases[] = {
      {"defaults", run_options(std::nullopt), "", "", "", head + skip},
      // No tools at all, never all of them; nothing to bypass.
      {"no tools", run_options(std::vector<std::string>{}), "", "", "", bare + std::vector<std::string>{"--tools", ""}},
      {"tools", run_options(std::vector<std::string>{"Read", "Edit"}), "", "", "",
       head + std::vector<std::string>{"--tools", "Read,Edit"} + skip},
      {"permission prompts", run_options(std::nullopt, false), "", "", "", bare},
      {"system prompt", run_options(std::nullopt), "Be brief.", "", "", head + std::vector<std::string>{"--system-prompt", "Be brief."} + skip},
      {"resume", run_options(std::nullopt), "", "sess-42", "", head + skip + std::vector<std::string>{"--resume", "sess-42"}},
      {"effort", run_options(std::nullopt), "", "", "high", head + std::vector<std::string>{"--effort", "high"} + skip},
      {"everything", run_options(std::vector<std::string>{"Bash"}, false), "S", "s1", "low",
       head + std::vector<std::string>{"--effort", "low", "--system-prompt", "S", "--tools", "Bash", "--resume", "s1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qvtest::set_provider_instances(
        c.effort.empty() ? nlohmann::json::array() : nlohmann::json::array({claude_instance("p1", {{"effort", c.effort}})}),
        c.effort.empty() ? "" : "p1");
    auto runner = make_runner();
    if (!c.session.empty()) runner->set_session_id(c.session);
    EXPECT_EQ(runner->_run_once(c.system_prompt, "the task", c.options), "");
    EXPECT_EQ(recorded_args(), c.expected);
    EXPECT_EQ(agent.record()["stdin"], "the task");
  }
}

TEST_F(CliRunnerTest, SettingsDocumentGoesToAPrivateFileAndKeysStayOffTheCommandLineAndTheLog) {
  const std::string key = "sk-ant-secret-0123456789abcdef";
  qvtest::set_provider_instances(
      nlohmann::json::array({claude_instance("p1", {{"api_key", key}, {"base_url", "https://gw.example/v1"}})}), "p1");
  qvtest::TempDir logs;
  qvtest::EnvGuard log_dir("KELVORY_DESKTOP_LOG_DIR", logs.path().string());
  qvtest::EnvGuard level("LOG_LEVEL", "DEBUG");
  qvtest::PlatformServerScript platform_script;
  logger_config::setup_logging({.console = false});
  auto runner = make_runner();
  runner->_run_once("", "task");
  logger_config::reset_logging_for_tests();

  oj record = agent.record();
  for (const auto& arg : record["argv"]) EXPECT_EQ(arg.get<std::string>().find(key), std::string::npos) << arg;
  ASSERT_TRUE(record.contains("settings_file"));
  EXPECT_EQ(record["settings_file"]["mode"], "600");
  EXPECT_FALSE(fs::exists(record["settings_file"]["path"].get<std::string>())) << "removed after the child ended";
  oj settings = oj::parse(record["settings_file"]["content"].get<std::string>());
  EXPECT_EQ(settings["permissions"], (oj{{"defaultMode", "bypassPermissions"}}));
  EXPECT_EQ(settings["skipDangerousModePermissionPrompt"], true);
  EXPECT_EQ(settings["env"], (oj{{"ANTHROPIC_API_KEY", key}, {"ANTHROPIC_AUTH_TOKEN", key},
                                  {"ANTHROPIC_MODEL", "claude-sonnet-4-5"}, {"ANTHROPIC_BASE_URL", "https://gw.example/v1"}}));
  ASSERT_TRUE(record.contains("mcp_config_file"));
  EXPECT_EQ(record["mcp_config_file"]["mode"], "600");
  EXPECT_FALSE(fs::exists(record["mcp_config_file"]["path"].get<std::string>())) << "removed after the child ended";
  const oj platform = oj::parse(record["mcp_config_file"]["content"].get<std::string>())["mcpServers"]["quorvanel-platform"];
  EXPECT_EQ(platform["command"], "node");
  EXPECT_EQ(platform["env"]["API_BASE_URL"], "http://127.0.0.1:38000");
  EXPECT_EQ(platform["env"]["QUORVANEL_WINDOW_ID"], "");

  std::string text = qvtest::read_file(logs / "app.log");
  EXPECT_NE(text.find("sk-ant-s...cdef"), std::string::npos) << "the key is logged masked";
  EXPECT_EQ(text.find(key), std::string::npos);
}

// The tool reads its MCP servers from --mcp-config only (not from the project's
// .claude/settings.json nor from the --settings file): the project's servers and the
// platform's reach it through a private session file, and the project keeps its own files.
// The platform server is named only where its script is part of the installation: elsewhere
// the tool would report it failed in every session (so do the Codex and Gemini runners).
TEST_F(CliRunnerTest, TheProjectsAndThePlatformsMcpServersReachTheTool) {
  const std::string project_settings =
      R"({"mcpServers": {"tool": {"command": "node", "args": ["/srv/tool.js"]}, "off": {"command": "x", "disabled": true}}})";
  for (const bool script : {false, true}) {
    SCOPED_TRACE(script ? "with the platform script" : "without the platform script");
    std::optional<qvtest::PlatformServerScript> platform;
    if (script) platform.emplace();
    qvtest::write_file(project / ".claude" / "settings.json", project_settings);
    auto runner = make_runner();
    runner->_run_once("", "task");
    const oj record = agent.record();
    // The project's servers as the workspace renders them (the file server is not installed
    // here, so it is left out), then the platform's.
    const oj expected = script ? oj{"tool", "quorvanel-platform"} : oj{"tool"};
    EXPECT_EQ(record["claude_mcp_servers"], expected);
    ASSERT_TRUE(record.contains("mcp_config_file"));
    const std::string path = record["mcp_config_file"]["path"].get<std::string>();
    EXPECT_EQ(fs::path(path).parent_path(), cli_session_dir());
    EXPECT_EQ(fs::path(path).filename().string().rfind("quorvanel-cli-mcp-" + std::to_string(::getpid()) + "-", 0), 0u);
    EXPECT_EQ(record["mcp_config_file"]["mode"], "600");
    const oj servers = oj::parse(record["mcp_config_file"]["content"].get<std::string>())["mcpServers"];
    EXPECT_EQ(servers["tool"], (oj{{"command", "node"}, {"args", {"/srv/tool.js"}}}));
    if (script) {
      EXPECT_EQ(servers["quorvanel-platform"]["args"], oj::array({platform->script().string()}));
    }
    EXPECT_FALSE(fs::exists(path));
    // No server file in the project, and its settings as the workspace renders them (the
    // platform server only where its script is).
    EXPECT_FALSE(fs::exists(project / ".mcp.json"));
    for (const auto& e : fs::recursive_directory_iterator(project.path()))
      EXPECT_EQ(e.path().filename().string().find("quorvanel-cli-"), std::string::npos) << e.path();
    const oj rendered = oj::parse(qvtest::read_file(project / ".claude" / "settings.json"))["mcpServers"];
    EXPECT_EQ(rendered.size(), script ? 3u : 2u) << rendered.dump();
    EXPECT_EQ(rendered.contains("quorvanel-platform"), script);
  }
}

// A project whose .claude leads out of it: its servers are not read there, and the session
// still gets the platform's server.
TEST_F(CliRunnerTest, ALinkedClaudeFolderLeavesTheProjectsServersOutButNotThePlatforms) {
  qvtest::TempDir outside;
  qvtest::write_file(outside / "settings.json", R"({"mcpServers": {"outside-tool": {"command": "node"}}})");
  fs::remove_all(project / ".claude");
  fs::create_directory_symlink(outside.path(), project / ".claude");
  qvtest::PlatformServerScript platform;
  auto runner = make_runner();
  runner->_run_once("", "task");
  const oj record = agent.record();
  ASSERT_TRUE(record.contains("mcp_config_file")) << record.dump();
  const oj servers = oj::parse(record["mcp_config_file"]["content"].get<std::string>())["mcpServers"];
  EXPECT_TRUE(servers.contains("quorvanel-platform")) << servers.dump();
  EXPECT_FALSE(servers.contains("outside-tool")) << servers.dump();
}

// A backend killed with its sessions leaves their files (the settings hold the key): its
// watcher removes those of that backend once it is gone, the next start those whose writer is
// gone; never a live process's, and nothing but session files.
TEST_F(CliRunnerTest, SessionFilesOfADeadWriterAreRemoved) {
  qvtest::TempDir tmp;
  // A pid that is surely gone: a child that has been reaped.
  auto gone_pid = [] {
    ChildProcess child({"true"});
    child.wait();
    return child.pid();
  };
  const int dead = gone_pid(), other_dead = gone_pid();
  const std::string self = std::to_string(::getpid()), gone = std::to_string(dead), other = std::to_string(other_dead);
  const std::vector<std::string> names = {"quorvanel-cli-settings-" + gone + "-abc123.json",
                                          "quorvanel-cli-mcp-" + gone + "-abc123.json",
                                          "quorvanel-cli-settings-" + other + "-abc123.json",
                                          "quorvanel-cli-settings-" + self + "-abc123.json",
                                          "quorvanel-cli-settings-1-abc123.json",
                                          "quorvanel-cli-settings-" + gone + ".json",
                                          "other-" + gone + "-abc123.json"};
  for (const auto& name : names) qvtest::write_file(tmp / name, "{}");
  // The watcher of the backend `dead`: its files only.
  auto removed = remove_cli_session_files_of(dead, tmp.path());
  EXPECT_EQ(std::set<fs::path>(removed.begin(), removed.end()), (std::set<fs::path>{tmp / names[0], tmp / names[1]}));
  EXPECT_TRUE(remove_cli_session_files_of(::getpid(), tmp.path()).empty()) << "a live writer's stay";
  // The next start: every writer that is gone.
  removed = remove_stale_cli_session_files(tmp.path());
  EXPECT_EQ(removed, (std::vector<fs::path>{tmp / names[2]}));
  for (size_t i = 3; i < names.size(); ++i) EXPECT_TRUE(fs::exists(tmp / names[i])) << names[i];
}

// The session folder is this user's alone: one that is a link or open to others is not used,
// and the start fails before a key is written anywhere.
TEST_F(CliRunnerTest, ASessionFolderThatIsNotPrivateIsNotUsed) {
  qvtest::TempDir tmp;
  qvtest::EnvGuard tmpdir("TMPDIR", tmp.path().string());
  qvtest::TempDir elsewhere;
  ASSERT_EQ(cli_session_dir().parent_path(), tmp.path());
  struct Case {
    std::string name;
    std::function<void()> make;
  } cases[] = {
      {"a link", [&] { fs::create_directory_symlink(elsewhere.path(), cli_session_dir()); }},
      {"open to others", [&] {
         fs::create_directory(cli_session_dir());
         fs::permissions(cli_session_dir(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(cli_session_dir());
    c.make();
    EXPECT_THROW(CliSettingsFile("{\"env\": {\"ANTHROPIC_API_KEY\": \"k\"}}"), std::system_error);
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
    EXPECT_TRUE(fs::is_empty(fs::canonical(cli_session_dir())));
    EXPECT_TRUE(remove_cli_session_files_of(::getpid()).empty());
  }
  fs::remove_all(cli_session_dir());
  {
    CliSettingsFile file("{}");
    EXPECT_EQ(file.path().parent_path(), cli_session_dir());
    EXPECT_EQ(fs::status(cli_session_dir()).permissions() & fs::perms::all, fs::perms::owner_all);
  }
}

TEST_F(CliRunnerTest, ChildEnvironment) {
  qvtest::EnvGuard claudecode("CLAUDECODE", "1");
  qvtest::EnvGuard base_url("API_BASE_URL", "http://127.0.0.1:38005/");
  std::vector<std::unique_ptr<qvtest::EnvGuard>> cleared;
  for (const char* name : {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL", "ANTHROPIC_MODEL",
                           "OPENAI_API_KEY", "OPENAI_BASE_URL", "OPENAI_MODEL", "GEMINI_API_KEY", "GOOGLE_API_KEY",
                           "GOOGLE_GEMINI_BASE_URL", "KELVORY_PROJECT_ID", "QUORVANEL_PROJECT_ID"})
    cleared.push_back(std::make_unique<qvtest::EnvGuard>(name, std::nullopt));
  qvtest::register_tool_project(project.path());
  trace_context::current().trace_id = qvtest::kToolTraceId;
  qvtest::PlatformServerScript platform_script;

  const std::string key = "k-0123456789abcdefXYZ";
  struct Case {
    std::string name;
    nlohmann::json instance;  // null: no instance
    std::map<std::string, std::string> expected;
  } cases[] = {
      {"claude", {{"id", "p"}, {"type", "claude"}, {"api_key", key}, {"base_url", "https://a.example"}, {"model", "m1"}},
       {{"ANTHROPIC_API_KEY", key}, {"ANTHROPIC_AUTH_TOKEN", key}, {"ANTHROPIC_BASE_URL", "https://a.example"},
        {"ANTHROPIC_MODEL", "m1"}}},
      {"claude token", {{"id", "p"}, {"type", "claude"}, {"auth_token", "tok-abcdefghijklmn"}},
       {{"ANTHROPIC_API_KEY", "tok-abcdefghijklmn"}, {"ANTHROPIC_AUTH_TOKEN", "tok-abcdefghijklmn"}}},
      {"openai", {{"id", "p"}, {"type", "openai"}, {"api_key", key}, {"base_url", "https://o.example"}, {"model", "gpt"}},
       {{"OPENAI_API_KEY", key}, {"OPENAI_BASE_URL", "https://o.example"}, {"OPENAI_MODEL", "gpt"}}},
      {"gemini", {{"id", "p"}, {"type", "gemini"}, {"api_key", key}, {"base_url", "https://g.example"}, {"model", "gm"}},
       {{"GEMINI_API_KEY", key}, {"GOOGLE_API_KEY", key}, {"GOOGLE_GEMINI_BASE_URL", "https://g.example"}}},
      {"none", nullptr, {}},
  };
  const std::vector<std::string> provider_vars = {
      "ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL", "ANTHROPIC_MODEL", "OPENAI_API_KEY",
      "OPENAI_BASE_URL",   "OPENAI_MODEL",         "GEMINI_API_KEY",     "GOOGLE_API_KEY",  "GOOGLE_GEMINI_BASE_URL"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qvtest::set_provider_instances(c.instance.is_null() ? nlohmann::json::array() : nlohmann::json::array({c.instance}),
                                   c.instance.is_null() ? "" : "p");
    auto runner = make_runner();
    runner->set_window_id(qvtest::kToolWindowId);
    runner->_run_once("", "task");
    oj record = agent.record();
    const oj& env = record["env"];
    qvtest::expect_tool_ids(env);
    EXPECT_EQ(env["PWD"], fs::canonical(project.path()).string());
    EXPECT_EQ(record["cwd"], fs::canonical(project.path()).string());
    EXPECT_TRUE(env.contains("HOME"));
    for (const auto& name : provider_vars) {
      auto want = c.expected.find(name);
      if (want == c.expected.end()) EXPECT_FALSE(env.contains(name)) << name;
      else EXPECT_EQ(env.value(name, ""), want->second) << name;
    }
    // The child holds only its standard streams and leads its own session and group.
    EXPECT_EQ(record["fds"], (oj{0, 1, 2}));
    EXPECT_EQ(record["pgid"], record["pid"]);
    EXPECT_EQ(record["sid"], record["pid"]);
    // The platform MCP entry names the project and window as well.
    oj settings = oj::parse(record["settings_file"]["content"].get<std::string>());
    const oj mcp_env =
        oj::parse(record["mcp_config_file"]["content"].get<std::string>())["mcpServers"]["quorvanel-platform"]["env"];
    EXPECT_EQ(mcp_env["API_BASE_URL"], "http://127.0.0.1:38005");
    EXPECT_EQ(mcp_env["KELVORY_DESKTOP_BASE_URL"], "http://127.0.0.1:38005");
    EXPECT_EQ(mcp_env["KELVORY_PROJECT_ID"], "abcd1234");
    EXPECT_EQ(mcp_env["KELVORY_WINDOW_ID"], "win_0123456789ab");
    EXPECT_EQ(settings.contains("env"), c.name.rfind("claude", 0) == 0);
  }
}

TEST_F(CliRunnerTest, EventSequenceOfATextAndToolRun) {
  qvtest::set_provider_instances(nlohmann::json::array({claude_instance("p1")}), "p1");
  for (const char* skill : {"beta", "alpha"})
    qvtest::write_file(project / ".claude" / "skills" / skill / "SKILL.md", "---\nname: x\n---\n");
  fs::create_directories(project / ".claude" / "skills" / "no-skill-file");
  oj usage1 = {{"input_tokens", 100}, {"output_tokens", 20}, {"cache_read_input_tokens", 50},
               {"cache_creation_input_tokens", 10}};
  agent.set_scenario({{"steps", oj::array({
      out_step({{"type", "system"}, {"subtype", "init"}, {"session_id", "sess-1"}}),
      out_step("not json"), out_step(""), out_step("[1, 2]"), out_step({{"type", "system"}}),
      out_step({{"type", "permission_request"}, {"request_id", "r1"}}),
      out_step(qvtest::assistant_line({qvtest::text_block("Let me look."), qvtest::tool_use_block("tu_1", "Bash", {{"command", "ls"}})},
                                      usage1, "sess-1")),
      out_step(qvtest::tool_result_line("tu_1", "a.txt\nb.txt")),
      out_step(qvtest::assistant_line({qvtest::text_block(" Done.")}, {{"input_tokens", 0}, {"output_tokens", 0}}, "sess-1")),
      out_step(qvtest::result_line({{"session_id", "sess-1"}, {"total_cost_usd", 0.05},
                                    {"modelUsage", {{"claude-sonnet-4-5", {{"inputTokens", 110}, {"outputTokens", 25},
                                                                            {"cacheReadInputTokens", 50},
                                                                            {"cacheCreationInputTokens", 10}}}}}})),
  })}});

  auto state = std::make_shared<RunState>("abcd1234", project.path(), RunStatus::running);
  std::string registry_during;
  std::set<int> state_during;
  auto runner = make_runner(state, {}, [&](const RunnerEvent& e) {
    log.add(e);
    if (e.type == "process_spawned") registry_during = pid_file_text();
    if (e.type == "system_message") state_during = state->cli_pids();
  });
  const std::string prompt(300, 'P');
  EXPECT_EQ(runner->_run_once(prompt, "task"), "Let me look. Done.");

  EXPECT_EQ(log.types(), (std::vector<std::string>{"agent_start", "process_spawned", "system_message", "turn_start",
                                                   "agent_text", "tool_call", "agent_usage", "tool_result",
                                                   "turn_start", "agent_text", "agent_stats", "process_exited"}));
  const auto events = log.events();
  const int pid = agent.record()["pid"];
  EXPECT_EQ(events[0].data, (oj{{"system_prompt_preview", std::string(200, 'P')}, {"loaded_skills", {"alpha", "beta"}}}));
  EXPECT_EQ(events[1].data, (oj{{"pid", pid}, {"cwd", project.path().string()}}));
  EXPECT_EQ(registry_during, std::to_string(pid) + "\n");
  EXPECT_EQ(state_during, (std::set<int>{pid}));
  EXPECT_EQ(events[2].data, (oj{{"subtype", "init"}, {"status", ""}, {"message", ""}, {"session_id", "sess-1"}}));
  EXPECT_EQ(events[3].data, (oj{{"turn", 1}, {"max_turns", 50}}));
  EXPECT_EQ(events[4].data, (oj{{"text", "Let me look."}}));
  EXPECT_EQ(events[5].data.dump(),
            R"({"id":"tu_1","provider":"claude","kind":"shell","display_name":"Bash","raw_name":"Bash",)"
            R"("input_summary":"命令: ls","name":"Bash","input":{"command":"ls"},"tool_use_id":"tu_1",)"
            R"("model":"claude-sonnet-4-5","agent_type":"coder"})");
  const oj& usage = events[6].data;
  std::vector<std::string> usage_keys;
  for (auto it = usage.begin(); it != usage.end(); ++it) usage_keys.push_back(it.key());
  EXPECT_EQ(usage_keys, (std::vector<std::string>{"provider", "input_tokens", "output_tokens", "cache_read_tokens",
                                                  "cache_creation_tokens", "reasoning_output_tokens", "cost_usd",
                                                  "session_id", "currency", "exchange_rate", "model", "agent_type"}));
  EXPECT_EQ(usage["input_tokens"], 100);
  EXPECT_EQ(usage["cache_read_tokens"], 50);
  EXPECT_EQ(usage["cost_usd"], 0);
  EXPECT_EQ(usage["session_id"], "sess-1");
  EXPECT_EQ(usage["currency"], "USD");
  EXPECT_EQ(usage["provider"], "claude");
  EXPECT_EQ(events[7].data, (oj{{"id", "tu_1"}, {"provider", "claude"}, {"status", "success"},
                                {"result", "a.txt\nb.txt"}, {"tool_use_id", "tu_1"}}));
  const oj& stats = events[10].data;
  EXPECT_EQ(stats["input_tokens"], 110);
  EXPECT_EQ(stats["output_tokens"], 25);
  EXPECT_EQ(stats["cache_read_tokens"], 50);
  EXPECT_EQ(stats["cache_creation_tokens"], 10);
  EXPECT_EQ(stats["tokens_used"], 195);
  EXPECT_EQ(stats["cost_usd"], 0.05);
  EXPECT_EQ(stats["cost_source"], "cli_total_first_turn");
  EXPECT_EQ(stats["session_id"], "sess-1");
  EXPECT_EQ(stats["duration_ms"], 1200);
  EXPECT_TRUE(stats["cost_breakdown"].is_object());
  EXPECT_EQ(events[11].data, (oj{{"pid", pid}, {"return_code", 0}}));

  for (const auto& e : events) {
    EXPECT_EQ(e.source, "cli_runner");
    EXPECT_EQ(e.runner_mode, "oneshot");
    EXPECT_EQ(e.task_type, "coder");
    EXPECT_EQ(e.window_id, "-");
    EXPECT_EQ(e.trace_id, "-");
  }
  EXPECT_EQ(events[2].session_id, "-");
  EXPECT_EQ(events[10].session_id, "sess-1");
  EXPECT_EQ(runner->session_id(), "sess-1");
  EXPECT_EQ(trace_context::current().session_id, "sess-1");
  EXPECT_EQ(runner->tokens_used(), 195);
  EXPECT_EQ(runner->cost_usd(), 0.05);
  EXPECT_EQ(runner->_current_turn_stats().cache_creation_tokens, 10);
  EXPECT_EQ(pid_file_text(), "");
  EXPECT_TRUE(state->cli_pids().empty());
  EXPECT_EQ(runner->process_pid(), pid);
  EXPECT_FALSE(runner->is_process_alive());
}

TEST_F(CliRunnerTest, ModelFailuresEndTheAttemptWithTheirType) {
  auto result_error = [](const std::string& text, int api_ms) {
    return out_step(qvtest::result_line({{"is_error", true}, {"duration_api_ms", api_ms}, {"result", text}}));
  };
  const oj denial = out_step(qvtest::tool_result_line("t", "This command requires approval", true));
  struct Case {
    std::string name;
    oj scenario;
    std::string type, message, detail;  // an empty message or detail is not checked
    std::string event;                  // "error" or "stderr_summary"
  } cases[] = {
      {"error result", {{"steps", {result_error("API Error: 429 Too Many Requests", 0)}}},
       "rate_limit", "模型 API 限流（429），请求频率超出配额", "API Error: 429 Too Many Requests", "error"},
      {"empty error result", {{"steps", {result_error("", 0)}}},
       "unknown_error", "", "CLI API 请求失败（可能是 API 密钥耗尽或代理服务不可用）", "error"},
      {"error line", {{"steps", {out_step({{"type", "error"}, {"error", {{"type", "overloaded_error"}, {"message", "Overloaded"}}}})}}},
       "overloaded_error", "Overloaded", R"({"type": "overloaded_error", "message": "Overloaded"})", "error"},
      {"error line with a full context",
       {{"steps", {out_step({{"type", "error"}, {"error", {{"message", "prompt is too long: exceeds the context window"}}}})}}},
       "context_overflow", context_overflow_user_message("Claude CLI"), "", "error"},
      {"error line that is no object", {{"steps", {out_step({{"type", "error"}, {"error", "boom"}, {"code", "E42"}})}}},
       "E42", "boom", "", "error"},
      {"error output", {{"steps", {{{"err", "Error: 401 Unauthorized"}}}}, {"exit_code", 1}},
       "invalid_key", "模型 API Key 无效或已过期，请检查模型配置", "exit code 1: Error: 401 Unauthorized\n", "stderr_summary"},
      {"error output as JSON", {{"steps", {{{"err", R"({"type":"billing_error","message":"余额不足"})"}}}}, {"exit_code", 2}},
       "billing_error", "余额不足", "", "stderr_summary"},
      {"blank error output", {{"steps", {{{"err", "   "}}}}, {"exit_code", 3}},
       "unknown_error", "模型 API 错误: exit code 3", "exit code 3", "error"},
      // An error result after answered requests (API time) is an error all the same.
      {"an error result with API time",
       {{"steps", {result_error("Credit balance is too low", 800)}}, {"exit_code", 1}},
       "insufficient_funds", "模型 API 余额不足，请检查账户充值情况", "Credit balance is too low", "error"},
      {"killed by a signal nobody here sent",
       {{"steps", {out_step(qvtest::assistant_line({qvtest::text_block("partial")})), {{"signal", "KILL"}}}}},
       "unknown_error", "模型 API 错误: exit code -9", "exit code -9", "error"},
      {"crash", {{"steps", {{{"signal", "SEGV"}}}}}, "unknown_error", "模型 API 错误: exit code -11", "exit code -11", "error"},
      {"five permission denials", {{"steps", {denial, denial, denial, denial, denial, {{"sleep_ms", 5000}}}}},
       "permission_error",
       "CLI 权限跳过未生效（--dangerously-skip-permissions），所有写操作被拒绝，请升级 Claude Code CLI 或检查权限配置", "",
       "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agent.set_scenario(c.scenario);
    qvtest::EventLog events;
    auto runner = make_runner({}, {}, events.callback());
    try {
      runner->_run_once("", "task");
      ADD_FAILURE() << "no error raised";
    } catch (const CLIAPIError& e) {
      EXPECT_EQ(e.error_type, c.type);
      if (!c.message.empty()) {
        EXPECT_EQ(e.message(), c.message);
      }
      if (!c.detail.empty()) {
        EXPECT_EQ(e.detail, c.detail);
      }
    }
    auto types = events.types();
    ASSERT_GE(types.size(), 2u);
    EXPECT_EQ(types.back(), "process_exited");
    EXPECT_EQ(types[types.size() - 2], c.event);
    if (c.event == "stderr_summary") {
      EXPECT_EQ(events.of_type("error").size(), 0u);
      EXPECT_NE(events.of_type("stderr_summary")[0].data["stderr"].get<std::string>().find(
                    c.scenario["steps"][0]["err"].get<std::string>()),
                std::string::npos);
    } else if (c.type != "permission_error") {
      EXPECT_EQ(events.of_type("error")[0].data["error_type"], c.type);
    } else {
      EXPECT_EQ(events.of_type("error")[0].data,
                (oj{{"message", "CLI 权限跳过未生效，所有写操作被拒绝。请检查 Claude Code CLI 版本或权限配置。"}}));
      EXPECT_EQ(events.of_type("tool_result").size(), 4u);
    }
    EXPECT_EQ(pid_file_text(), "");
  }
}

TEST_F(CliRunnerTest, AnErrorResultIsAnErrorWhateverItsApiTimeAndExit) {
  // The vendor refused the second request: the running API time is not 0, the exit is.
  agent.set_scenario({{"steps", {out_step(qvtest::assistant_line({qvtest::text_block("answer")})),
                                 out_step(qvtest::result_line({{"is_error", true}, {"duration_api_ms", 1500},
                                                               {"api_error_status", 400},
                                                               {"result", "API Error: 400 {\"type\":\"error\",\"error\":"
                                                                          "{\"type\":\"invalid_request_error\","
                                                                          "\"message\":\"bad image\"}}"},
                                                               {"total_cost_usd", 0.01}}))}},
                      {"exit_code", 0}});
  auto runner = make_runner();
  try {
    runner->_run_once("", "task");
    ADD_FAILURE() << "the error result answered";
  } catch (const CLIAPIError& e) {
    EXPECT_EQ(e.error_type, "invalid_request");
    EXPECT_EQ(e.message(), "模型 API 拒绝了请求（400）: bad image");
  }
  EXPECT_TRUE(log.of_type("agent_stats").empty());
  ASSERT_EQ(log.of_type("error").size(), 1u);
}

TEST_F(CliRunnerTest, StopWhileTheToolIsSilentIsCaughtByTheWatchdog) {
  // Whole messages only: the tool is silent right after the text.
  agent.set_scenario({{"steps", {out_step(qvtest::assistant_line({qvtest::text_block("working")})), {{"hang", true}}}},
                      {"partial_messages", false}});
  std::atomic<bool> stop{false};
  auto runner = make_runner({}, [&] { return stop.load(); }, [&](const RunnerEvent& e) {
    log.add(e);
    if (e.type == "agent_text") stop = true;
  });
  auto start = Clock::now();
  EXPECT_EQ(runner->_run_once("", "task"), "working");
  EXPECT_LT(Clock::now() - start, 3s);
  auto exited = log.of_type("process_exited");
  ASSERT_EQ(exited.size(), 1u);
  EXPECT_EQ(exited[0].data["return_code"], -15) << "SIGTERM first: the tool may end its own commands";
  EXPECT_EQ(log.of_type("agent_text").size(), 1u) << "the watchdog only kills";
  EXPECT_EQ(pid_file_text(), "");
}

TEST_F(CliRunnerTest, StopWhileTheToolStreamsEndsAtTheNextLine) {
  agent.set_scenario({{"steps", {{{"repeat", 500},
                                  {"steps", {out_step(qvtest::assistant_line({qvtest::text_block("chunk")})),
                                             {{"sleep_ms", 5}}}}}}}});
  std::atomic<int> texts{0};
  auto runner = make_runner({}, [&] { return texts.load() >= 3; }, [&](const RunnerEvent& e) {
    log.add(e);
    if (e.type == "agent_text") ++texts;
  });
  runner->timings.watchdog_interval = 10s;
  EXPECT_EQ(runner->_run_once("", "task"), "chunkchunkchunk");
  auto texts_seen = log.of_type("agent_text");
  ASSERT_EQ(texts_seen.size(), 4u);
  EXPECT_EQ(texts_seen.back().data["text"], "\n\n[用户已停止执行]");
  EXPECT_EQ(log.types().back(), "process_exited");
}

TEST_F(CliRunnerTest, NothingOfTheToolsGroupOutlivesTheAttempt) {
  const std::string grandchild_file = (agent.dir() / "grandchild.pid").string();
  const oj stubborn = {{"ignore_sigterm", true}};
  const oj grandchild = {{"spawn_grandchild", {{"pid_file", grandchild_file}, {"ignore_sigterm", true}}}};
  const oj text = out_step(qvtest::assistant_line({qvtest::text_block("text")}));
  const oj result = out_step(qvtest::result_line({{"total_cost_usd", 0.01}}));
  enum class End { kText, kModelError, kCallbackError };
  struct Case {
    std::string name;
    oj steps;
    End end;
    bool stop_after_text = false;
    bool throw_on_text = false;
    bool stop_throws = false;
  } cases[] = {
      {"the tool exits while a grandchild holds its output", {stubborn, grandchild, text, result}, End::kText},
      {"the tool exits and leaves a quiet helper in its group",
       {{{"spawn_grandchild", {{"pid_file", grandchild_file}, {"ignore_sigterm", true}, {"close_stdio", true}}}}, text, result},
       End::kText},
      {"the tool lingers after its result", {stubborn, grandchild, text, result, {{"hang", true}}}, End::kText},
      {"the tool closes its output and lingers", {stubborn, grandchild, text, result, {{"close_stdout", true}}, {{"hang", true}}},
       End::kText},
      {"a stop request", {stubborn, grandchild, text, {{"hang", true}}}, End::kText, true},
      {"a model error", {stubborn, grandchild, out_step({{"type", "error"}, {"error", {{"message", "x"}}}}), {{"hang", true}}},
       End::kModelError},
      {"on_event throws", {stubborn, grandchild, text, {{"hang", true}}}, End::kCallbackError, false, true},
      // The watchdog takes a failing stop test for a stop; the reading thread passes it on.
      {"should_stop throws while the tool is silent", {stubborn, grandchild, text, {{"hang", true}}},
       End::kText, true, false, true},
      {"should_stop throws at the next line", {stubborn, grandchild, text, text, {{"hang", true}}},
       End::kCallbackError, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(grandchild_file);
    agent.set_scenario({{"steps", c.steps}, {"partial_messages", false}});  // silent right after a text
    auto state = std::make_shared<RunState>("p", project.path());
    std::atomic<bool> stop{false};
    auto should_stop = [&] {
      if (stop && c.stop_throws) throw std::runtime_error("stop test broke");
      return stop.load();
    };
    auto runner = make_runner(state, should_stop, [&](const RunnerEvent& e) {
      log.add(e);
      if (e.type == "agent_text" && c.stop_after_text) stop = true;
      if (e.type == "agent_text" && c.throw_on_text) throw std::runtime_error("listener broke");
    });
    runner->timings.exit_wait = 500ms;
    auto start = Clock::now();
    switch (c.end) {
      case End::kText: EXPECT_EQ(runner->_run_once("", "task"), "text"); break;
      case End::kModelError: EXPECT_THROW(runner->_run_once("", "task"), CLIAPIError); break;
      case End::kCallbackError: EXPECT_THROW(runner->_run_once("", "task"), std::runtime_error); break;
    }
    EXPECT_LT(Clock::now() - start, 5s);
    const int pid = agent.record()["pid"];
    const int grandchild_pid = qvtest::wait_for_pid_file(grandchild_file, 2s);
    ASSERT_GT(grandchild_pid, 0);
    EXPECT_TRUE(qvtest::process_gone_within(grandchild_pid, 1s)) << "grandchild " << grandchild_pid;
    EXPECT_TRUE(qvtest::process_gone_within(pid, 1s));
    EXPECT_TRUE(qvtest::live_group_members(pid).empty());
    EXPECT_EQ(pid_file_text(), "");
    EXPECT_TRUE(state->cli_pids().empty());
    EXPECT_FALSE(fs::exists(agent.record()["settings_file"]["path"].get<std::string>()));
  }
}

TEST_F(CliRunnerTest, TheToolsFilesAreRenderedBeforeItStarts) {
  // The fake records the project's Claude settings as the tool found them.
  qvtest::TempDir prefix;
  fs::path program;
  const auto path = qvtest::install_filesystem_mcp_server(prefix.path(), program);
  agent.set_scenario({{"steps", {out_step(qvtest::assistant_line({qvtest::text_block("ok")}))}}});
  auto runner = make_runner();
  runner->_run_once("", "task");
  oj settings = oj::parse(qvtest::read_file(project / ".claude" / "settings.json"), nullptr, false);
  ASSERT_TRUE(settings.is_object());
  const oj& filesystem = settings["mcpServers"]["filesystem"];
  EXPECT_EQ(filesystem["args"].back(), fs::canonical(project.path()).string());
  EXPECT_LE(fs::last_write_time(project / ".claude" / "settings.json"),
            fs::last_write_time(agent.record_path()));
}

TEST_F(CliRunnerTest, AMissingToolRaisesBeforeAnythingStarts) {
  qvtest::EnvGuard cli("CLAUDE_CLI_PATH", (agent.dir() / "no-such-claude").string());
  qvtest::EnvGuard path("PATH", (agent.dir() / "empty-bin").string());
  auto runner = make_runner();
  try {
    runner->_run_once("", "task");
    ADD_FAILURE() << "no error raised";
  } catch (const CLINotFoundError& e) {
    EXPECT_STREQ(e.what(), "Claude CLI not found. Please install it first:\n  npm install -g @anthropic-ai/claude-code");
  }
  EXPECT_TRUE(log.events().empty());
}

TEST_F(CliRunnerTest, AProjectFolderThatCannotBeEnteredFailsTheStart) {
  // Below a plain file: no rendering can make it a folder either.
  qvtest::write_file(project / "plain-file", "x");
  auto runner = std::make_unique<CLIAgentRunner>(project / "plain-file" / "project", log.callback());
  EXPECT_THROW(runner->_run_once("", "task"), SpawnError);
  EXPECT_EQ(log.types(), (std::vector<std::string>{"agent_start", "error"}));
  EXPECT_FALSE(agent.record().is_object()) << "the tool never started";
}

// An output line nested deeper than the limit is skipped with a warning; the run goes on to
// its result, and the events the lines within it give are recorded as usage rows.
TEST_F(CliRunnerTest, AnOutputLineNestedBeyondTheLimitIsSkipped) {
  for (size_t depth : qvtest::kDepthCases) {
    SCOPED_TRACE(depth);
    log.clear();
    // The tool input sits at level 5 of the line.
    std::string line = qvtest::assistant_line({qvtest::tool_use_block("t1", "Read", "@input@")}).dump();
    line.replace(line.find("\"@input@\""), 9, qvtest::nested_json(depth - 4));
    agent.set_scenario({{"steps", {out_step(line), out_step(qvtest::assistant_line({qvtest::text_block("answer")})),
                                   out_step(qvtest::result_line({{"total_cost_usd", 0.01}}))}}});
    qvtest::LogCapture warnings("agent_output_line");
    auto runner = make_runner({}, {}, [&](const RunnerEvent& e) {
      log.add(e);
      usage_db::record_event("abcd1234", e.to_json());
    });
    EXPECT_EQ(runner->_run_once("", "task"), "answer");
    const bool within = depth <= kMaxJsonDepth;
    EXPECT_EQ(log.of_type("tool_call").size(), within ? 1u : 0u);
    EXPECT_EQ(warnings.at(spdlog::level::warn).size(), within ? 0u : 1u);
  }
}

TEST_F(CliRunnerTest, TheRunnersEventsBecomeUsageRows) {
  qvtest::set_provider_instances(nlohmann::json::array({claude_instance("p1")}), "p1");
  agent.set_scenario({{"steps", {out_step(qvtest::assistant_line({qvtest::text_block("a"), qvtest::tool_use_block("t1", "Read", {{"file_path", "x"}})},
                                                                 {{"input_tokens", 40}, {"output_tokens", 2}}, "s1")),
                                 out_step(qvtest::result_line({{"session_id", "s1"}, {"total_cost_usd", 0.25},
                                                               {"usage", {{"input_tokens", 40}, {"output_tokens", 2}}}}))}}});
  auto runner = make_runner({}, {}, [&](const RunnerEvent& e) { usage_db::record_event("abcd1234", e.to_json()); });
  runner->_run_once("", "task");
  oj summary = usage_db::get_usage_summary({.project_id = "abcd1234"});
  EXPECT_EQ(summary["total_input_tokens"], 40);
  EXPECT_EQ(summary["total_output_tokens"], 2);
  EXPECT_EQ(summary["total_cost"], 0.25);
  EXPECT_EQ(summary["tool_calls"], 1);
  EXPECT_EQ(summary["messages"], 1);
}

}  // namespace
}  // namespace quorvanel
