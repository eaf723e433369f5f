// The agent children of a backend killed with SIGKILL do not work on: its watcher process ends
// them at once (and removes the session files that hold the key), and when the watcher is gone
// as well, the next backend ends them as it starts.
// Tested on the built `server` with the fake `claude` on its PATH, during a chat turn whose
// fake agent keeps a helper process busy. A window cut so resumes its session on the next
// backend; a Codex turn cut so leaves no file with the provider's key.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "backend/agents/cli_pid_registry.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/utils/child_process.h"
#include "backend/utils/pcre_pattern.h"
#include "tests/backend/agents/runner_test_util.h"
#include "tests/backend/entry/server_process.h"
#include "tests/support/fake_agent.h"
#include "tests/support/fresh_home.h"
#include "tests/support/test_support.h"
#include "tests/support/ws_client.h"

namespace quorvanel {
namespace {

using namespace std::chrono_literals;
using ojson = nlohmann::ordered_json;

// The children of `parent` whose command line has `word` as an argument.
std::vector<int> children_with_argument(int parent, const std::string& word) {
  std::vector<int> found;
  DIR* dir = ::opendir("/proc");
  if (!dir) return found;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const int pid = std::atoi(e->d_name);
    auto st = read_process_stat(pid);
    if (!st || st->ppid != parent || st->ended()) continue;
    std::string cmdline = qvtest::read_file("/proc/" + std::to_string(pid) + "/cmdline");
    if (cmdline.find(std::string(1, '\0') + word + '\0') != std::string::npos) found.push_back(pid);
  }
  ::closedir(dir);
  return found;
}

class AgentLeftoversTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qvtest::set_provider_instances(
        nlohmann::json::array({{{"id", "cl-1"}, {"type", "claude"}, {"name", "C1"}, {"model", "claude-sonnet-4-5"}}}),
        "cl-1");
    std::filesystem::create_directories(project_.path());
    project_data::save_projects(ojson{{"p1", {{"name", "P"}, {"path", project_.path().string()}}}});
    // One turn that starts a busy helper in the agent's group, writes a line and then reads
    // nothing more: the agent works on, whatever happens to its pipes.
    agent_.set_scenario(
        {{"turns", {{{{"spawn_grandchild", {{"pid_file", helper_file().string()}}}},
                     qvtest::out_step(qvtest::assistant_line({qvtest::text_block("working")})),
                     {{"hang", true}}}}}});
  }

  std::map<std::string, std::string> server_env() const {
    return {{"HOME", qvtest::home().string()},
            {"KELVORY_DESKTOP_LOG_DIR", (qvtest::home() / "logs").string()},
            {"LOG_LEVEL", "WARNING"},
            {"PATH", qvtest::FakeAgent::bin_dir().string() + ":/usr/bin:/bin"},
            {qvtest::CLAUDE_LOGIN_VARIABLE, qvtest::CLAUDE_LOGIN_TOKEN},
            {"FAKE_AGENT_SCENARIO", (agent_.dir() / "scenario.json").string()},
            {"FAKE_AGENT_RECORD", agent_.record_path().string()},
            {"TMPDIR", tmp_.path().string()}};
  }
  // The session files (settings with the key, MCP servers) that the backend `pid` wrote.
  std::vector<std::string> session_files_of(int pid) const {
    std::vector<std::string> found;
    const std::filesystem::path folder = tmp_ / ("quorvanel-cli-" + std::to_string(::geteuid()));
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      for (const char* kind : {"quorvanel-cli-settings-", "quorvanel-cli-mcp-"})
        if (name.rfind(kind + std::to_string(pid) + "-", 0) == 0) found.push_back(name);
    }
    return found;
  }
  std::filesystem::path helper_file() const { return agent_.dir() / "helper.pid"; }

  // The port of a started server once it is ready (its start-up steps done); -1 when it never was.
  static int listening_port(qvtest::ServerProcess& server) {
    static const Pattern line(R"(\[run_backend\] backend socket bound at http://127\.0\.0\.1:(\d+)\n)");
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto m = line.search(server.out())) {
        const int port = std::stoi((*m)[1]);
        while (std::chrono::steady_clock::now() < deadline) {
          if (qvtest::port_accepts(port)) {
            auto ready = qvtest::http_get(port, "/readyz");
            if (ready.status == 200 && nlohmann::json::parse(ready.body).value("status", "") == "ready") return port;
          }
          std::this_thread::sleep_for(20ms);
        }
      }
      if (server.wait_exit(20ms)) return -1;
    }
    return -1;
  }

  // Starts a chat turn on the server; the agent's pid and its helper's, once both run.
  std::pair<int, int> start_turn(int port) {
    qvtest::WsClient ws(port, "/ws/assistant/p1");
    EXPECT_TRUE(ws.connected());
    auto window_list = ws.receive_text(10s);
    auto switched = ws.receive_text(10s);
    if (!window_list || !switched) return {-1, -1};
    const std::string window = ojson::parse(*switched)["data"]["window_id"];
    ws.send_text(ojson{{"message", "work"}, {"window_id", window}}.dump());
    const int helper = qvtest::wait_for_pid_file(helper_file(), 30s);
    // The fake rewrites its record after each read; on a loaded machine the helper's pid file
    // can come first.
    int agent = -1;
    qvtest::eventually([&] {
      const ojson record = agent_.record();
      agent = record.is_object() ? record.value("pid", -1) : -1;
      return agent > 0;
    }, 10s);
    return {agent, helper};
  }

  // Whether the registry lists the agent within a while.
  static bool listed_within(int agent, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    do {
      std::error_code ec;
      if (std::filesystem::exists(cli_pid_registry::agent_registry_path(), ec)) {
        const auto registry =
            nlohmann::json::parse(qvtest::read_file(cli_pid_registry::agent_registry_path()), nullptr, false);
        if (registry.is_object())
          for (const auto& entry : registry.value("processes", nlohmann::json::array()))
            if (entry.value("pid", -1) == agent) return true;
      }
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }

  // Whatever a failed case left running ends with the test (the group, and the helper in case
  // its leader is gone already).
  void TearDown() override {
    for (int pid : started_)
      if (pid > 0 && !qvtest::process_gone_within(pid, 0ms)) ::kill(pid, SIGKILL);
    for (int pid : started_)
      if (pid > 0) ::kill(-pid, SIGKILL);
  }

  std::vector<int> started_;
  qvtest::FakeAgent agent_{"claude"};
  qvtest::TempDir project_;
  qvtest::TempDir tmp_;
};

TEST_F(AgentLeftoversTest, TheAgentsOfAKilledBackendDoNotWorkOn) {
  struct Case {
    std::string name;
    bool watcher_killed_too;  // then only the next backend's start-up ends them
  } cases[] = {{"the watcher ends them", false}, {"the next backend ends them", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(helper_file());
    std::filesystem::remove(agent_.record_path());
    qvtest::TempDir out;
    qvtest::ServerProcess server(server_env(), out.path());
    const int port = listening_port(server);
    ASSERT_GT(port, 0) << server.err();
    const auto [agent, helper] = start_turn(port);
    started_.insert(started_.end(), {agent, helper});
    ASSERT_GT(agent, 0) << server.err();
    ASSERT_GT(helper, 0);
    ASSERT_EQ(read_process_stat(helper).value().pgid, agent) << "the helper is in the agent's group";
    // Listed before it ran at all: by the time it has written its record it is in the list.
    ASSERT_TRUE(listed_within(agent, 0ms));
    const auto watchers = children_with_argument(server.pid(), "--end-agents-of");
    ASSERT_EQ(watchers.size(), 1u);
    // The agent's settings (with the provider's key) are in the session folder while it runs.
    ASSERT_FALSE(session_files_of(server.pid()).empty());

    if (c.watcher_killed_too) ::kill(watchers[0], SIGKILL);
    ::kill(server.pid(), SIGKILL);
    ASSERT_TRUE(server.wait_exit(10s).has_value());
    if (c.watcher_killed_too) {
      std::this_thread::sleep_for(500ms);
      // The agent itself may have ended as its input closed (so does the real tool); its
      // helper works on in its group.
      ASSERT_FALSE(qvtest::process_gone_within(helper, 0ms)) << "nothing else ends them";
      qvtest::TempDir out2;
      qvtest::ServerProcess next(server_env(), out2.path());
      ASSERT_GT(listening_port(next), 0) << next.err();
      // By the time it is ready, the earlier backend's agents are gone.
      EXPECT_TRUE(qvtest::process_gone_within(agent, 0ms));
      EXPECT_TRUE(qvtest::process_gone_within(helper, 0ms));
      EXPECT_EQ(next.stop(), 0);
    } else {
      EXPECT_TRUE(qvtest::process_gone_within(agent, 10s));
      EXPECT_TRUE(qvtest::process_gone_within(helper, 10s));
      EXPECT_TRUE(qvtest::process_gone_within(watchers[0], 10s)) << "the watcher ends with its work";
    }
    // No file with the key is left: the watcher removed them with the agents (or the next
    // backend did as it started).
    EXPECT_EQ(session_files_of(server.pid()), std::vector<std::string>());
    EXPECT_TRUE(qvtest::live_group_members(agent).empty());
    const auto registry = nlohmann::json::parse(qvtest::read_file(cli_pid_registry::agent_registry_path()));
    for (const auto& entry : registry["processes"]) EXPECT_NE(entry["owner_pid"], server.pid()) << entry.dump();
  }
}

// The desktop host gives the backend 5 s after its SIGTERM before it kills it. Three chat
// windows whose agents ignore SIGTERM and stream on are ended side by side at the signal, not
// one after the other after the graceful stop: the backend is gone well within the host's
// wait, and so are the agents.
TEST_F(AgentLeftoversTest, AStoppedBackendEndsStubbornAgentsWithinTheHostsWait) {
  ojson projects = ojson::object();
  for (const char* id : {"p1", "p2", "p3"}) {
    std::filesystem::create_directories(project_ / id);
    projects[id] = {{"name", id}, {"path", (project_ / id).string()}};
  }
  project_data::save_projects(projects);
  // Each agent ignores SIGTERM and streams paid text until it is killed.
  const ojson stream = {{"repeat", 100000},
                        {"steps", ojson::array({qvtest::out_step(qvtest::assistant_line({qvtest::text_block("more")})),
                                                {{"sleep_ms", 50}}})}};
  const ojson turn = ojson::array({{{"ignore_sigterm", true}}, stream});
  agent_.set_scenario({{"turns", ojson::array({turn})}});
  std::map<std::string, std::string> env = server_env();
  env["FAKE_AGENT_RECORD"] = (agent_.dir() / "record-%p.json").string();
  qvtest::TempDir out;
  qvtest::ServerProcess server(env, out.path());
  const int port = listening_port(server);
  ASSERT_GT(port, 0) << server.err();
  std::vector<std::unique_ptr<qvtest::WsClient>> sockets;
  for (const char* id : {"p1", "p2", "p3"}) {
    sockets.push_back(std::make_unique<qvtest::WsClient>(port, std::string("/ws/assistant/") + id));
    qvtest::WsClient& ws = *sockets.back();
    ASSERT_TRUE(ws.connected());
    ASSERT_TRUE(ws.receive_text(10s));  // the window list
    auto switched = ws.receive_text(10s);
    ASSERT_TRUE(switched);
    ws.send_text(ojson{{"message", "work"}, {"window_id", ojson::parse(*switched)["data"]["window_id"]}}.dump());
    ASSERT_TRUE(ws.receive_text(30s)) << "the turn began";
  }
  // The three agents, once each streams.
  std::vector<int> agents;
  ASSERT_TRUE(qvtest::eventually([&] {
    agents.clear();
    for (const auto& e : std::filesystem::directory_iterator(agent_.dir())) {
      if (e.path().filename().string().rfind("record-", 0) != 0) continue;
      const auto record = nlohmann::json::parse(qvtest::read_file(e.path()), nullptr, false);
      if (!record.is_object() || !record.contains("argv") || record["argv"].dump().find("--input-format") == std::string::npos) continue;
      if (!qvtest::process_gone_within(record.value("pid", -1), 0ms)) agents.push_back(record.value("pid", -1));
    }
    return agents.size() == 3;
  }, 30s)) << agents.size();
  started_.insert(started_.end(), agents.begin(), agents.end());
  // The front end reads on, as a page does: the streamed text, then the server's close.
  std::vector<std::thread> readers;
  for (auto& socket : sockets)
    readers.emplace_back([&ws = *socket] {
      while (ws.receive(200ms) || ws.timed_out()) {
      }
    });

  const auto signalled = std::chrono::steady_clock::now();
  ::kill(server.pid(), SIGTERM);
  const auto status = server.wait_exit(10s);
  const auto took = std::chrono::steady_clock::now() - signalled;
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << server.err();
  EXPECT_LT(took, 4s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  for (auto& reader : readers) reader.join();
  for (int agent : agents) {
    EXPECT_TRUE(qvtest::process_gone_within(agent, 0ms)) << agent;
    EXPECT_TRUE(qvtest::live_group_members(agent).empty()) << agent;
  }
}

// A development run inside its test command, which ignores SIGTERM and has started a helper in
// a session of its own and a background child: a SIGTERM ends the backend well within the
// host's 5 s wait (the command is killed after a short grace), and a SIGKILL of the backend
// leaves nothing of the command running either.
TEST_F(AgentLeftoversTest, ABackendStoppedOrKilledDuringACheckLeavesNothingOfItsCommand) {
  for (bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "SIGKILL" : "SIGTERM");
    agent_.set_scenario({{"by_prompt",
                          {{{"contains", "### Feature #1:"},
                            {"scenario", {{"turns", {{qvtest::out_step(qvtest::assistant_line({qvtest::text_block("完成")}, nullptr, "s1")),
                                                      qvtest::out_step(qvtest::result_line({{"result", "完成"}, {"session_id", "s1"}}))}}}}}}}}});
    std::map<std::string, std::string> env = server_env();
    env["KELVORY_RESOURCES_PATH"] = (qvtest::source_dir() / "resources").string();
    qvtest::TempDir out, folder;
    qvtest::ServerProcess server(env, out.path());
    const int port = listening_port(server);
    ASSERT_GT(port, 0) << server.err();
    auto call = [port](const std::string& method, const std::string& target, const ojson& body) {
      auto r = qvtest::http_request(port, method, target, {{"Content-Type", "application/json"}}, body.dump());
      return r.status == 200 ? ojson::parse(r.body) : ojson{{"http_status", r.status}, {"body", r.body}};
    };
    const std::filesystem::path project = folder / "checked";
    const ojson created = call("POST", "/api/projects/create-only", {{"name", "checked"}, {"path", project.string()}, {"description", "一个服务"}});
    ASSERT_TRUE(created.contains("project_id")) << created.dump();
    const std::string id = created["project_id"];
    const ojson task = {{"id", 1}, {"category", "backend"}, {"description", "测试"}, {"priority", "P1"},
                        {"depends_on", ojson::array()}, {"steps", {"实现"}}, {"passes", false}};
    ASSERT_NE(call("POST", "/api/projects/" + id + "/confirm-tasks", {{"tasks", {task}}}).value("success", ojson(true)), false);
    const std::string command =
        "trap '' TERM; setsid sh -c 'echo $$ > session.pid.tmp; mv session.pid.tmp session.pid; exec sleep 300' & "
        "sh -c 'echo $$ > background.pid.tmp; mv background.pid.tmp background.pid; exec sleep 300' & "
        "echo $$ > command.pid.tmp; mv command.pid.tmp command.pid; sleep 300";
    qvtest::write_file(project / ".kelvory" / "project-meta.json",
                       ojson{{"verification", {{"build_command", {"true"}}, {"test_command", command}}}}.dump());
    ASSERT_EQ(call("POST", "/api/projects/" + id + "/start-execution", ojson::object()).value("success", false), true);
    std::vector<int> pids;
    for (const char* file : {"command.pid", "session.pid", "background.pid"}) {
      pids.push_back(qvtest::wait_for_pid_file(project / file, 60s));
      ASSERT_GT(pids.back(), 0) << file << "\n" << server.err();
    }
    started_.insert(started_.end(), pids.begin(), pids.end());
    const auto signalled = std::chrono::steady_clock::now();
    ::kill(server.pid(), killed ? SIGKILL : SIGTERM);
    const auto status = server.wait_exit(10s);
    const auto took = std::chrono::steady_clock::now() - signalled;
    ASSERT_TRUE(status.has_value());
    if (!killed) {
      EXPECT_EQ(*status, 0) << server.err();
      EXPECT_LT(took, 4s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    }
    for (int pid : pids) EXPECT_TRUE(qvtest::process_gone_within(pid, 10s)) << "pid " << pid << " outlived the backend";
  }
}

// The files under `roots` whose text holds `text`.
std::set<std::string> leftover_files_holding(const std::string& text, const std::vector<std::filesystem::path>& roots) {
  std::set<std::string> found;
  for (const auto& root : roots) {
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code size_ec;
      if (!it->is_regular_file(size_ec) || it->file_size(size_ec) > (8u << 20)) continue;
      if (qvtest::read_file(it->path()).find(text) != std::string::npos) found.insert(it->path().string());
    }
  }
  return found;
}

// A chat window whose backend is killed during a turn: the session the tool named at the
// turn's start is the window's, and the window's next turn, on the next backend, resumes it
// (the cut question is in it) instead of starting a fresh one.
TEST_F(AgentLeftoversTest, AWindowCutByAKilledBackendResumesItsSession) {
  agent_.set_scenario(
      {{"turns", {{qvtest::out_step({{"type", "system"}, {"subtype", "init"}, {"session_id", "s-cut"}}),
                   qvtest::out_step(qvtest::assistant_line({qvtest::text_block("working")}, nullptr, "s-cut")),
                   {{"hang", true}}}}},
       {"on_resume",
        {{"turns", {{qvtest::out_step(qvtest::assistant_line({qvtest::text_block("resumed")}, nullptr, "s-cut")),
                     qvtest::out_step(qvtest::result_line({{"result", "resumed"}, {"session_id", "s-cut"}}))}}}}}});
  std::map<std::string, std::string> env = server_env();
  env["FAKE_AGENT_RECORD"] = (agent_.dir() / "record-%p.json").string();
  std::string window;
  {
    qvtest::TempDir out;
    qvtest::ServerProcess server(env, out.path());
    const int port = listening_port(server);
    ASSERT_GT(port, 0) << server.err();
    qvtest::WsClient ws(port, "/ws/assistant/p1");
    ASSERT_TRUE(ws.connected());
    ASSERT_TRUE(ws.receive_text(10s));  // the window list
    auto switched = ws.receive_text(10s);
    ASSERT_TRUE(switched);
    window = ojson::parse(*switched)["data"]["window_id"];
    ws.send_text(ojson{{"message", "被打断的问题"}, {"window_id", window}}.dump());
    // The window's events come in order: the text follows the turn's init line.
    bool working = false;
    while (!working) {
      auto text = ws.receive_text(30s);
      ASSERT_TRUE(text) << "the turn never streamed";
      const ojson event = ojson::parse(*text);
      working = event.value("type", "") == "agent_text" && event.dump().find("working") != std::string::npos;
    }
    ::kill(server.pid(), SIGKILL);
    ASSERT_TRUE(server.wait_exit(10s).has_value());
  }

  qvtest::TempDir out;
  qvtest::ServerProcess next(env, out.path());
  const int port = listening_port(next);
  ASSERT_GT(port, 0) << next.err();
  {
    qvtest::WsClient ws(port, "/ws/assistant/p1");
    ASSERT_TRUE(ws.connected());
    ASSERT_TRUE(ws.receive_text(10s));
    ASSERT_TRUE(ws.receive_text(10s));
    ws.send_text(ojson{{"message", "继续"}, {"window_id", window}}.dump());
    std::vector<ojson> resumed_starts;
    EXPECT_TRUE(qvtest::eventually([&] {
      resumed_starts.clear();
      for (const auto& e : std::filesystem::directory_iterator(agent_.dir())) {
        if (e.path().filename().string().rfind("record-", 0) != 0) continue;
        const auto record = ojson::parse(qvtest::read_file(e.path()), nullptr, false);
        if (record.is_object() && record.value("argv", ojson::array()).dump().find("\"--resume\"") != std::string::npos)
          resumed_starts.push_back(record);
      }
      return !resumed_starts.empty();
    }, 30s)) << "the next turn started a fresh session";
    for (const auto& record : resumed_starts) {
      const auto argv = record["argv"].get<std::vector<std::string>>();
      const auto at = std::find(argv.begin(), argv.end(), "--resume");
      ASSERT_NE(at + 1, argv.end());
      EXPECT_EQ(*(at + 1), "s-cut");
    }
    // The resumed turn ends before the backend does.
    for (bool ended = false; !ended;) {
      auto text = ws.receive_text(30s);
      ASSERT_TRUE(text) << "the resumed turn never ended";
      ended = ojson::parse(*text).value("type", "") == "agent_end";
    }
  }  // the page goes: the backend waits for no socket
  EXPECT_EQ(next.stop(), 0) << next.err();
}

// A backend killed during a Codex turn: the tool was given the provider's key in its
// environment, and no file holding it outlives the tool, under the user's home or in the
// temporary folder (codex writes none of its shell snapshots).
TEST_F(AgentLeftoversTest, AKilledBackendsCodexLeavesNoFileWithTheKey) {
  const std::string key = "sk-codex-cut-0123456789abcdef";
  qvtest::set_provider_instances(
      nlohmann::json::array(
          {{{"id", "cx-1"}, {"type", "codex"}, {"name", "X"}, {"model", "gpt-5.2-codex"}, {"api_key", key}}}),
      "cx-1");
  qvtest::FakeAgent codex("codex");
  codex.set_scenario(
      {{"steps",
        {qvtest::out_step({{"type", "thread.started"}, {"thread_id", "th-cut"}}), qvtest::out_step({{"type", "turn.started"}}),
         qvtest::out_step({{"type", "item.completed"}, {"item", {{"type", "agent_message"}, {"text", "working"}}}}),
         {{"hang", true}}}}});
  std::map<std::string, std::string> env = server_env();
  env["FAKE_CODEX_SCENARIO"] = (codex.dir() / "scenario.json").string();
  env["FAKE_AGENT_RECORD"] = codex.record_path().string();
  const std::vector<std::filesystem::path> roots = {qvtest::home(), tmp_.path()};
  // The key's own place (the provider settings) holds it from the start.
  const std::set<std::string> before = leftover_files_holding(key, roots);

  qvtest::TempDir out;
  qvtest::ServerProcess server(env, out.path());
  const int port = listening_port(server);
  ASSERT_GT(port, 0) << server.err();
  qvtest::WsClient ws(port, "/ws/assistant/p1");
  ASSERT_TRUE(ws.connected());
  ASSERT_TRUE(ws.receive_text(10s));
  auto switched = ws.receive_text(10s);
  ASSERT_TRUE(switched);
  ws.send_text(ojson{{"message", "work"}, {"window_id", ojson::parse(*switched)["data"]["window_id"]}}.dump());
  int agent = -1;
  ASSERT_TRUE(qvtest::eventually([&] {
    const ojson record = codex.record();
    agent = record.is_object() && record.value("env", ojson::object()).value("CODEX_API_KEY", "") == key
                ? record.value("pid", -1)
                : -1;
    return agent > 0 && record.value("stdin", "").find("work") != std::string::npos;
  }, 30s)) << "codex never got the turn with the key";
  started_.push_back(agent);
  bool working = false;
  while (!working) {
    auto text = ws.receive_text(30s);
    ASSERT_TRUE(text) << "the turn never streamed";
    working = ojson::parse(*text).dump().find("working") != std::string::npos;
  }

  ::kill(server.pid(), SIGKILL);
  ASSERT_TRUE(server.wait_exit(10s).has_value());
  EXPECT_TRUE(qvtest::process_gone_within(agent, 10s)) << "the watcher ends the tool";
  EXPECT_EQ(leftover_files_holding(key, roots), before);
}

}  // namespace
}  // namespace quorvanel

namespace quorvanel {
namespace {

// A stop sends every open socket a close frame. A window whose client never answers it (a
// page frozen in the debugger, a tab the system suspended) holds the exit for a second at most,
// not for the whole closing time-out: the backend is gone well inside the host's wait.
TEST_F(AgentLeftoversTest, AWindowWhoseClientNeverAnswersTheCloseFrameDoesNotHoldTheExit) {
  qvtest::TempDir out;
  qvtest::ServerProcess server(server_env(), out.path());
  const int port = listening_port(server);
  ASSERT_GT(port, 0) << server.err();
  qvtest::WsClient ws(port, "/ws/assistant/p1");
  ASSERT_TRUE(ws.connected());
  ASSERT_TRUE(ws.receive_text(10s)) << "the window list";
  ASSERT_TRUE(ws.receive_text(10s)) << "the window switched to";
  // From here the client reads nothing: the server's close frame stays unanswered.

  const auto signalled = std::chrono::steady_clock::now();
  ::kill(server.pid(), SIGTERM);
  const auto status = server.wait_exit(10s);
  const auto took = std::chrono::steady_clock::now() - signalled;
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << server.err();
  EXPECT_LT(took, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

}  // namespace
}  // namespace quorvanel
