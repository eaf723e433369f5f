// The three adapters' MCP files and runner environments, on one fixture configuration whose
// rendered files are checked in under tests/fixtures/ecosystem/expected.
#include <sys/stat.h>

#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "backend/workspace/ecosystem/tool_adapters.h"
#include "tests/backend/workspace/ecosystem/ecosystem_test_util.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using qvtest::read_file;
using qvtest::write_file;

const fs::path kFixtures = qvtest::fixtures_dir() / "ecosystem";

ordered_json fixture_servers() { return ordered_json::parse(read_file(kFixtures / "servers.json")); }

// ---- Claude Code and Gemini: "mcpServers" of a settings.json the user shares ----

struct SettingsTool {
  const char* folder;
  std::function<std::unique_ptr<AgentPlatformAdapter>()> make;
};
const SettingsTool kSettingsTools[] = {
    {".claude", [] { return std::make_unique<ClaudeAdapter>(); }},
    {".gemini", [] { return std::make_unique<GeminiAdapter>(); }},
};

TEST(SettingsMcp, ReplacesOnlyMcpServersAndMatchesTheExpectedFile) {
  for (const auto& tool : kSettingsTools) {
    SCOPED_TRACE(tool.folder);
    qvtest::TempDir project;
    const fs::path file = project.path() / tool.folder / "settings.json";
    write_file(file, read_file(kFixtures / "user-settings.json"));
    ::chmod(file.c_str(), 0644);
    auto adapter = tool.make();

    RenderedFile r = adapter->render_mcp(fixture_servers(), project.path(), nullptr);
    EXPECT_EQ(r.path, std::string(tool.folder) + "/settings.json");
    EXPECT_TRUE(r.written);
    EXPECT_EQ(read_file(file), read_file(kFixtures / "expected" / "settings.json"));
    EXPECT_EQ(qvtest::mode_of(file), 0600u);  // the servers carry env values: owner-only now

    // The same servers in another key order are equal: nothing is written.
    ordered_json reordered = ordered_json::object();
    auto servers = fixture_servers();
    for (auto it = servers.rbegin(); it != servers.rend(); ++it) reordered[it.key()] = it.value();
    qvtest::age_file(file);
    const auto before = qvtest::mtime_of(file);
    EXPECT_FALSE(adapter->render_mcp(reordered, project.path(), nullptr).written);
    EXPECT_EQ(qvtest::mtime_of(file), before);
  }
}

// An MCP file holding env values is owner-only, also one the user made readable to others and
// one that is already up to date; without env values the user's mode stays.
TEST(McpFileMode, EnvValuesMakeTheFileOwnerOnly) {
  struct Tool {
    const char* file;
    std::function<std::unique_ptr<AgentPlatformAdapter>()> make;
  };
  const Tool tools[] = {
      {".claude/settings.json", [] { return std::make_unique<ClaudeAdapter>(); }},
      {".gemini/settings.json", [] { return std::make_unique<GeminiAdapter>(); }},
      {".codex/config.toml", [] { return std::make_unique<CodexAdapter>(); }},
  };
  const ordered_json plain = {{"fs", {{"command", "npx"}, {"env", ordered_json::object()}}}};
  const ordered_json secret = {{"fs", {{"command", "npx"}, {"env", {{"TOKEN", "s3cret"}}}}}};
  for (const auto& tool : tools) {
    SCOPED_TRACE(tool.file);
    qvtest::TempDir project;
    const fs::path file = project.path() / tool.file;
    auto adapter = tool.make();
    ASSERT_TRUE(adapter->render_mcp(plain, project.path(), nullptr).written);
    ::chmod(file.c_str(), 0644);
    EXPECT_FALSE(adapter->render_mcp(plain, project.path(), nullptr).written);
    EXPECT_EQ(qvtest::mode_of(file), 0644u);

    EXPECT_TRUE(adapter->render_mcp(secret, project.path(), nullptr).written);
    EXPECT_EQ(qvtest::mode_of(file), 0600u);

    ::chmod(file.c_str(), 0644);  // widened by hand, content unchanged
    EXPECT_FALSE(adapter->render_mcp(secret, project.path(), nullptr).written);
    EXPECT_EQ(qvtest::mode_of(file), 0600u);
  }
}

TEST(SettingsMcp, NewFileHoldsOnlyMcpServersAndIsOwnerOnly) {
  for (const auto& tool : kSettingsTools) {
    SCOPED_TRACE(tool.folder);
    qvtest::TempDir project;
    ordered_json servers = {{"fs", {{"command", "npx"}}}};
    EXPECT_TRUE(tool.make()->render_mcp(servers, project.path(), nullptr).written);
    const fs::path file = project.path() / tool.folder / "settings.json";
    EXPECT_EQ(read_file(file), "{\n  \"mcpServers\": {\n    \"fs\": {\n      \"command\": \"npx\"\n    }\n  }\n}\n");
    EXPECT_EQ(qvtest::mode_of(file), 0600u);  // it may carry secret values
  }
}

TEST(SettingsMcp, FileThatIsNotAJsonObjectIsKeptAndReported) {
  for (const auto& tool : kSettingsTools) {
    for (const char* broken : {"{\"theme\": \"dark\",", "[1, 2]", "\xff\xfe{}"}) {
      SCOPED_TRACE(std::string(tool.folder) + " " + broken);
      qvtest::TempDir project;
      const fs::path file = project.path() / tool.folder / "settings.json";
      write_file(file, broken);
      try {
        tool.make()->render_mcp(fixture_servers(), project.path(), nullptr);
        ADD_FAILURE() << "no error";
      } catch (const AgentFileError& e) {
        EXPECT_NE(std::string(e.what()).find(std::string(tool.folder) + "/settings.json"), std::string::npos);
      }
      EXPECT_EQ(read_file(file), broken);
    }
  }
}

// ---- Codex: .codex/config.toml, generated whole ----

TEST(CodexConfig, MatchesTheExpectedFileAndParsesBackToTheSameValues) {
  qvtest::TempDir project;
  write_file(project / ".codex" / "config.toml", "model = \"user's own\"\n");
  CodexAdapter adapter;
  RenderedFile r = adapter.render_mcp(fixture_servers(), project.path(), nullptr);
  EXPECT_EQ(r, (RenderedFile{".codex/config.toml", true}));
  const std::string text = read_file(project / ".codex" / "config.toml");
  EXPECT_EQ(text, read_file(kFixtures / "expected" / "config.toml"));

  toml::table doc = toml::parse(text);
  const auto* local = doc["mcp_servers"]["local \"tools\""].as_table();
  ASSERT_NE(local, nullptr);
  EXPECT_EQ((*local)["command"].value<std::string>(), "node");
  EXPECT_EQ((*local)["args"][2].value<std::string>(), "第一行\n第二行");
  EXPECT_EQ((*local)["args"][3].value<std::string>(), "8080");
  EXPECT_EQ((*local)["env"]["API_TOKEN"].value<std::string>(), "tok\\en\"42");
  EXPECT_EQ((*local)["env"]["BELL"].value<std::string>(), "a\ab");
  EXPECT_EQ((*local)["env"]["RETRIES"].value<std::string>(), "3");
  EXPECT_EQ((*local)["cwd"].value<std::string>(), "/srv/工具");
  EXPECT_EQ(doc["mcp_servers"]["remote-docs"]["url"].value<std::string>(), "https://docs.example.test/mcp?x=1&y=\"2\"");
  EXPECT_FALSE(doc.contains("model"));

  EXPECT_FALSE(adapter.render_mcp(fixture_servers(), project.path(), nullptr).written);
}

TEST(CodexConfig, LinesFollowTheServerFields) {
  const struct {
    const char* name;
    const char* servers;
    const char* expected;
  } cases[] = {
      {"no servers", "{}", "# Auto-generated by Quorvanel — do not edit manually\n"},
      {"default filesystem server",
       R"({"filesystem": {"command": "npx", "args": ["-y", "@modelcontextprotocol/server-filesystem", "/p"]}})",
       "# Auto-generated by Quorvanel — do not edit manually\n\n[mcp_servers.\"filesystem\"]\ncommand = \"npx\"\n"
       "args = [\"-y\", \"@modelcontextprotocol/server-filesystem\", \"/p\"]\n"},
      {"empty env and env_vars, empty args, other keys",
       R"({"s": {"env": {}, "env_vars": [], "args": [], "type": "stdio", "headers": {"a": "b"}}})",
       "# Auto-generated by Quorvanel — do not edit manually\n\n[mcp_servers.\"s\"]\nargs = []\n"},
      {"values as text", R"({"s": {"args": [true, null, 1.0, {"k": 1}], "env": {"N": 2.5}}})",
       "# Auto-generated by Quorvanel — do not edit manually\n\n[mcp_servers.\"s\"]\n"
       "args = [\"True\", \"None\", \"1.0\", \"{\\\"k\\\": 1}\"]\nenv = { \"N\" = \"2.5\" }\n"},
      {"control characters", R"({"tab\there": {"cwd": "a\r\u001b\u007f\tb"}})",
       "# Auto-generated by Quorvanel — do not edit manually\n\n[mcp_servers.\"tab\there\"]\n"
       "cwd = \"a\\u000D\\u001B\\u007F\tb\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = codex_config_toml(ordered_json::parse(c.servers));
    EXPECT_EQ(text, c.expected);
    EXPECT_NO_THROW(toml::parse(text));
  }
}

TEST(CodexConfig, FieldsOfTheWrongTypeRaiseAndWriteNothing) {
  for (const char* servers : {R"({"s": {"command": 1}})", R"({"s": {"url": ["x"]}})", R"({"s": {"cwd": null}})",
                              R"({"s": {"env": ["A"]}})", R"({"s": {"args": "-y"}})", R"({"s": "npx"})"}) {
    SCOPED_TRACE(servers);
    qvtest::TempDir project;
    CodexAdapter adapter;
    EXPECT_THROW(adapter.render_mcp(ordered_json::parse(servers), project.path(), nullptr), std::invalid_argument);
    EXPECT_FALSE(fs::exists(project / ".codex" / "config.toml"));
  }
}

// ---- Runner environment and detection ----

TEST(AdapterRunnerEnv, VariablesOnlyForNonEmptyFields) {
  using Env = std::map<std::string, std::string>;
  const struct {
    const char* provider;
    Env claude, codex, gemini;
  } cases[] = {
      {R"({"api_key": "k", "base_url": "https://gw"})", {}, {{"OPENAI_API_KEY", "k"}},
       {{"GEMINI_API_KEY", "k"}, {"GOOGLE_GEMINI_BASE_URL", "https://gw"}}},
      {R"({"api_key": "k", "base_url": ""})", {}, {{"OPENAI_API_KEY", "k"}}, {{"GEMINI_API_KEY", "k"}}},
      {R"({"api_key": "", "base_url": null})", {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    auto provider = nlohmann::json::parse(c.provider);
    EXPECT_EQ(ClaudeAdapter().build_runner_env(provider), c.claude);
    EXPECT_EQ(CodexAdapter().build_runner_env(provider), c.codex);
    EXPECT_EQ(GeminiAdapter().build_runner_env(provider), c.gemini);
  }
}

TEST(AdapterDetect, FindsTheProgramOnThePath) {
  qvtest::TempDir bin;
  write_file(bin / "codex", "#!/bin/sh\n");
  ::chmod((bin / "codex").c_str(), 0755);
  fs::create_directories(bin / "gemini");  // a folder is not a program
  qvtest::EnvGuard path("PATH", bin.path().string());

  PlatformStatus codex = CodexAdapter().detect();
  EXPECT_EQ(codex.platform_id, "codex");
  EXPECT_TRUE(codex.cli_found);
  EXPECT_EQ(codex.cli_path, (bin / "codex").string());
  EXPECT_FALSE(codex.cli_version);
  PlatformStatus gemini = GeminiAdapter().detect();
  EXPECT_FALSE(gemini.cli_found);
  EXPECT_FALSE(gemini.cli_path);
}

}  // namespace
}  // namespace quorvanel
