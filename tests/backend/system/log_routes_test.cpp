// The logs over HTTP: text tails (small files whole, large ones through a window from the end,
// unreadable ones as a "[读取失败]" text), the project log and its engine hook, clearing by
// target, the front-end error report with its caps, traces, and the add-requirement diagnosis.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "backend/foundation/requests/trace_service.h"
#include "backend/system/log_routes.h"
#include "backend/system/log_service.h"
#include "backend/system/system_hooks.h"
#include "backend/utils/process_object.h"
#include "backend/utils/utf8.h"
#include "tests/backend/system/system_fixture.h"
#include "tests/support/outside_links.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

class LogRoutesTest : public system_test::SystemRoutesTest {
 protected:
  LogRoutesTest() {
  }
  fs::path log_dir() const { return _desktop_log_dir(); }
  void put(const std::string& name, const std::string& text) {
    fs::create_directories(log_dir());
    qvtest::write_file(log_dir() / name, text);
  }
  ojson global(int lines) { return get_json("/api/logs/global?lines=" + std::to_string(lines)); }
  std::vector<ojson> frontend_lines() {
    std::vector<ojson> out;
    std::ifstream in(log_dir() / log_service::kFrontendLog);
    for (std::string line; std::getline(in, line);) out.push_back(ojson::parse(line));
    return out;
  }
  void agent_log(const std::vector<ojson>& entries, const std::string& extra = {}) {
    fs::create_directories(project_ / ".kelvory");
    std::string text;
    for (const auto& e : entries) text += e.dump() + "\n";
    qvtest::write_file(project_ / ".kelvory" / "agent.log", text + extra);
  }
};

// A file of `count` numbered lines of `width` bytes each (line end included).
std::string numbered_lines(int count, size_t width) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    std::string line = "line " + std::to_string(i) + " ";
    line.resize(width - 1, 'x');
    out += line + "\n";
  }
  return out;
}

TEST_F(LogRoutesTest, TextTailsOfSmallLargeMissingAndUnreadableFiles) {
  const std::string big = numbered_lines(4000, 200);  // 800,000 bytes: read through a window
  struct Case {
    const char* name;
    std::string content;
    int lines;
    std::string expected;
  };
  const Case cases[] = {
      {"small, last two with their ends", "a\nb\r\nc\rd", 2, "c\rd"},
      {"small, 0 means all", "a\nb\n", 0, "a\nb\n"},
      {"small, negative means all", "a\nb\n", -3, "a\nb\n"},
      {"large, last three", big, 3, big.substr(big.size() - 600)},
      {"large, 0 gives nothing", big, 0, ""},
      {"undecodable bytes replaced", "ok\n\xff\n", 5, "ok\n\xEF\xBF\xBD\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put("app.log", c.content);
    EXPECT_EQ(global(c.lines)["files"]["app.log"]["content"], c.expected);
  }
  // A window that starts inside a line drops that partial line: 501 lines of 300 bytes with
  // the newest ones wider than the window allows.
  put("app.log", numbered_lines(3000, 200) + std::string(700, 'y') + "\nlast\n");
  EXPECT_EQ(global(2)["files"]["app.log"]["content"], "last\n") << "the 600-byte window starts inside the y line";

  const ojson missing = global(10)["files"]["frontend.log"];
  EXPECT_EQ(missing["exists"], false);
  EXPECT_EQ(missing["content"], "");
  EXPECT_EQ(missing["path"], (log_dir() / "frontend.log").string());

  fs::create_directories(log_dir() / "desktop-host.log");  // opens, but reading fails
  const std::string unreadable = global(10)["files"]["desktop-host.log"]["content"];
  EXPECT_TRUE(unreadable.starts_with("[读取失败] " + (log_dir() / "desktop-host.log").string() + ": ")) << unreadable;
}

TEST_F(LogRoutesTest, GlobalLogsListTheRecentTracesWithBoundedEvents) {
  for (int i = 0; i < 5; ++i) record_event("step", {{"n", i}}, {.trace_id = "tr1"});
  const ojson all = global(3);
  EXPECT_EQ(all["log_dir"], log_dir().string());
  ASSERT_EQ(all["traces"].size(), 1u);
  EXPECT_EQ(all["traces"][0]["trace_id"], "tr1");
  EXPECT_EQ(all["traces"][0]["events"].size(), 3u) << "events per trace are capped by lines";
  const ojson trace = get_json("/api/system/traces/tr1");
  EXPECT_EQ(trace["events"].size(), 5u);
  EXPECT_EQ(get_json("/api/system/traces/none")["events"].size(), 0u);
}

TEST_F(LogRoutesTest, ClearingEmptiesOnlyTheTargetsFiles) {
  struct Case {
    const char* target;
    bool app_emptied, host_emptied, traces_gone;
  };
  const Case cases[] = {
      {"host", false, true, false},
      {"backend", true, false, true},
      {"all", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    put("app.log", "app\n");
    put("desktop-host.log", "host\n");
    put("frontend.log", "{}\n");
    record_event("step", {}, {.trace_id = "tr2"});
    ASSERT_TRUE(flush_trace_events());
    const fs::path trace = fs::path(get_trace("tr2")["path"].get<std::string>());
    ASSERT_TRUE(fs::exists(trace));

    const ojson answer = post_json("/api/logs/global/clear", {{"target", c.target}});
    EXPECT_EQ(answer["ok"], true);
    EXPECT_EQ(answer["errors"], ojson::array());
    EXPECT_EQ(answer["log_dir"], log_dir().string());
    ojson cleared = ojson::array();
    if (c.app_emptied) cleared.push_back("app.log");
    if (c.host_emptied) cleared.push_back("desktop-host.log");
    if (c.traces_gone) cleared.push_back("traces/*.jsonl");
    EXPECT_EQ(answer["cleared"], cleared);
    EXPECT_EQ(qvtest::read_file(log_dir() / "app.log").empty(), c.app_emptied);
    EXPECT_EQ(qvtest::read_file(log_dir() / "desktop-host.log").empty(), c.host_emptied);
    EXPECT_EQ(fs::exists(trace), !c.traces_gone);
    EXPECT_TRUE(fs::is_directory(trace.parent_path())) << "day folders stay";
    EXPECT_EQ(qvtest::read_file(log_dir() / "frontend.log"), "{}\n") << "never emptied";
  }

  put("app.log", "app\n");
  const ojson refused = post_json("/api/logs/global/clear", {{"target", "everything"}});
  EXPECT_EQ(refused, (ojson{{"ok", false}, {"error", "不支持的清空目标: everything"}}));
  EXPECT_EQ(qvtest::read_file(log_dir() / "app.log"), "app\n");
  EXPECT_EQ(call("POST", "/api/logs/global/clear", "{}").status, 422);

  // A missing log folder is created by the clearing.
  fs::remove_all(log_dir());
  EXPECT_EQ(post_json("/api/logs/global/clear", {{"target", "host"}})["ok"], true);
  EXPECT_TRUE(fs::exists(log_dir() / "desktop-host.log"));
}

TEST_F(LogRoutesTest, ClearingNeedsTheOperateScopeFromAfarWhileReadingNeedsRead) {
  EXPECT_EQ(remote("GET", "/api/logs/global", "").status, 401);
  EXPECT_EQ(remote("GET", "/api/logs/global", "read").status, 200);
  EXPECT_EQ(remote("POST", "/api/logs/global/clear", "read", R"({"target":"all"})").status, 403);
  EXPECT_EQ(remote("POST", "/api/logs/global/clear", "operate", R"({"target":"all"})").status, 200);
  // A report from afar writes app.log: an operate token at least (the local rule stands beneath
  // every route).
  EXPECT_EQ(remote("POST", "/api/system/frontend-error", "", R"({"message":"m"})").status, 401);
  EXPECT_EQ(remote("POST", "/api/system/frontend-error", "read", R"({"message":"m"})").status, 403);
  EXPECT_EQ(remote("POST", "/api/system/frontend-error", "operate", R"({"message":"m"})").status, 200);
}

TEST_F(LogRoutesTest, FrontendErrorsAreWrittenCappedAndTraced) {
  EXPECT_EQ(post_json("/api/system/frontend-error", {{"message", "坏了"}, {"url", nullptr}}), (ojson{{"ok", true}}));
  const std::string cjk_stack = [] {
    std::string s;
    for (int i = 0; i < 7000; ++i) s += "错";  // 3 bytes each
    return s;
  }();
  post_json("/api/system/frontend-error", {{"trace_id", " fe 1\n"},
                                           {"event", std::string(200, 'e')},
                                           {"detail", std::string(5000, 'd')},
                                           {"url", std::string(1200, 'u')},
                                           {"user_agent", std::string(400, 'a')},
                                           {"stack", cjk_stack}});
  const std::vector<ojson> lines = frontend_lines();
  ASSERT_EQ(lines.size(), 2u);
  std::vector<std::string> keys;
  for (const auto& [key, value] : lines[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"ts", "trace_id", "event", "message", "url", "user_agent", "stack"}));
  EXPECT_EQ(lines[0]["trace_id"], "-");
  EXPECT_EQ(lines[0]["event"], "frontend_error");
  EXPECT_EQ(lines[0]["message"], "坏了");
  EXPECT_EQ(lines[0]["url"], "");
  EXPECT_NE(qvtest::read_file(log_dir() / "frontend.log").find("坏了"), std::string::npos) << "non-ASCII as it is";

  const ojson& capped = lines[1];
  EXPECT_EQ(capped["trace_id"], "fe1");
  EXPECT_EQ(capped["event"], std::string(120, 'e'));
  EXPECT_EQ(capped["message"], std::string(4000, 'd')) << "detail stands in for a missing message";
  EXPECT_EQ(capped["url"], std::string(1000, 'u'));
  EXPECT_EQ(capped["user_agent"], std::string(300, 'a'));
  const std::string stack = capped["stack"];
  EXPECT_LE(stack.size(), log_service::kFrontendFieldMaxBytes);
  EXPECT_TRUE(is_valid_utf8(stack)) << "cut between characters";
  EXPECT_EQ(stack.size(), log_service::kFrontendFieldMaxBytes / 3 * 3);

  const ojson trace = get_json("/api/system/traces/fe1");
  ASSERT_EQ(trace["events"].size(), 1u);
  EXPECT_EQ(trace["events"][0]["event_type"], "frontend_error");
  EXPECT_EQ(trace["events"][0]["source"], "frontend");
  EXPECT_EQ(trace["events"][0]["payload"]["event"], std::string(120, 'e'));

  // A trace id of any length is held to the byte cap as well.
  post_json("/api/system/frontend-error", {{"trace_id", std::string(20000, 't')}});
  EXPECT_EQ(frontend_lines().back()["trace_id"].get<std::string>().size(), log_service::kFrontendFieldMaxBytes);
  EXPECT_EQ(call("POST", "/api/system/frontend-error", "[1]").status, 422);
}

TEST_F(LogRoutesTest, ProjectLogsComeFromTheEngineHookElseFromAgentLog) {
  EXPECT_EQ(get_json("/api/projects/nope/logs"), (ojson{{"error", "项目不存在"}}));
  EXPECT_EQ(get_json("/api/projects/p1/logs"), (ojson{{"logs", ojson::array()}}));
  agent_log({{{"type", "a"}}, {{"type", "b"}}, {{"type", "c"}}}, "not json\n");
  EXPECT_EQ(get_json("/api/projects/p1/logs?lines=2")["logs"], (ojson::array({{{"type", "c"}}})))
      << "the unparsable last line counts and is skipped";
  EXPECT_EQ(get_json("/api/projects/p1/logs")["logs"].size(), 3u);
  for (const char* none : {"0", "-1", "-2147483648"})
    EXPECT_EQ(get_json(std::string("/api/projects/p1/logs?lines=") + none)["logs"], ojson::array()) << none;

  make_process_object<SystemHooks>(SystemHooks{.recent_logs = [](const std::string& id, size_t lines) {
    return std::vector<ojson>{{{"engine", id}, {"lines", lines}}};
  }});
  EXPECT_EQ(get_json("/api/projects/p1/logs?lines=7")["logs"], (ojson::array({{{"engine", "p1"}, {"lines", 7}}})));
  EXPECT_EQ(call("GET", "/api/projects/p1/logs?lines=x").status, 422);
}

// A project whose data folder or agent.log is a link to a folder outside: the project's log
// routes answer the stores' 409 and nothing of what lies there.
TEST_F(LogRoutesTest, AnAgentLogLinkedOutOfTheProjectIsRefused) {
  for (const char* target : {"/api/projects/p1/logs", "/api/projects/p1/logs/diagnose"}) {
    SCOPED_TRACE(target);
    qvtest::expect_outside_links_untouched(".kelvory/agent.log", {.call =
                                                                      [&](const fs::path&) {
                                                                        const auto r = call("GET", target);
                                                                        EXPECT_EQ(r.status, 409) << r.body;
                                                                        return r.body;
                                                                      },
                                                                  .must_refuse = false,
                                                                  .project = project_});
  }
}

TEST_F(LogRoutesTest, DiagnosisOfAFailedAddRequirementRun) {
  EXPECT_EQ(get_json("/api/projects/nope/logs/diagnose"), (ojson{{"error", "项目不存在"}}));
  EXPECT_EQ(get_json("/api/projects/p1/logs/diagnose"), (ojson{{"error", "日志文件不存在"}}));

  const std::string rule(100, '=');
  const std::string thin(100, '-');
  const std::string header = rule + "\n添加需求失败诊断\n" + rule + "\n\n";
  agent_log({{{"type", "agent_text"}, {"data", {{"text", "old"}}}}});
  EXPECT_EQ(get_json("/api/projects/p1/logs/diagnose")["diagnosis"],
            header + "❌ 未找到 analysis_complete 事件，可能日志不完整\n");

  agent_log({
      {{"type", "analysis_complete"}, {"data", {{"user_message", "early"}}}},
      {{"type", "agent_text"}, {"data", {{"text", "before the latest"}}}},
      {{"type", "analysis_complete"}, {"data", {{"user_message", "加一个登录页"}}}},
      {{"type", "agent_text"}, {"data", {{"text", "思考中"}}}},
      {{"type", "agent_text"}, {"data", {{"text", "  "}}}},
      {{"type", "tool_call"}, {"data", {{"name", "Read"}, {"input", {{"path", "a.md"}, {"n", 1}}}}}},
      {{"type", "tool_call"}, {"data", {{"name", "Glob"}}}},
      {{"type", "features_extracted"},
       {"data", {{"total_features", 5}, {"new_features_count", 0}, {"expected_start_id", 6}, {"diagnosis", "全被覆盖"}}}},
      {{"type", "requirement_complete"}, {"data", {}}},
      {{"type", "features_extracted"}, {"data", {{"total_features", 9}, {"new_features_count", 0}}}},
  }, "\n{broken\n");
  const std::string expected =
      header + "1. AI 收到的消息:\n" + thin + "\n加一个登录页\n\n" +
      "2. AI 的思考和输出:\n" + thin + "\n思考中\n\n\n" +
      "3. AI 调用的工具:\n" + thin + "\n  - Read: {\"path\": \"a.md\", \"n\": 1}\n  - Glob: {}\n\n" +
      "4. Features 提取结果:\n" + thin + "\n  总 features: 9\n  新增 features: 0\n  期望起始 ID: 0\n\n" +
      "5. 诊断总结:\n" + thin + "\n❌ AI 没有创建新 features\n\n可能原因:\n  1. AI 认为需求已经被现有 features 覆盖\n" +
      "  2. AI 没有正确理解需要创建新 features\n  3. AI 写入了错误的 feature ID（小于期望的起始 ID）\n" +
      "  4. AI 在分析过程中遇到了错误\n\n建议:\n  - 检查 AI 的文本输出，看是否有解释\n" +
      "  - 检查 feature-list.json 的实际内容\n  - 尝试更明确地描述需求\n" + rule + "\n";
  EXPECT_EQ(get_json("/api/projects/p1/logs/diagnose")["diagnosis"], expected)
      << "the newest features_extracted counts; the tool input keeps its key order";

  agent_log({{{"type", "analysis_complete"}, {"data", {}}},
             {{"type", "features_extracted"},
              {"data", {{"total_features", 3}, {"new_features_count", 2}, {"expected_start_id", 2}, {"diagnosis", ""}}}}});
  const std::string success = get_json("/api/projects/p1/logs/diagnose")["diagnosis"];
  EXPECT_NE(success.find("(无文本输出)\n"), std::string::npos);
  EXPECT_NE(success.find("(无工具调用)\n"), std::string::npos);
  EXPECT_EQ(success.find("诊断信息"), std::string::npos) << "an empty diagnosis text is left out";
  EXPECT_NE(success.find("\nOK AI 成功创建了 2 个新 features\n" + rule + "\n"), std::string::npos);

  for (const std::string& bad : {std::string("{\"type\": \"a\"}\n\xff\xfe\n"), std::string("[1, 2]\n")}) {
    qvtest::write_file(project_ / ".kelvory" / "agent.log", bad);
    EXPECT_EQ(call("GET", "/api/projects/p1/logs/diagnose").status, 500);
  }
}

}  // namespace
}  // namespace quorvanel
