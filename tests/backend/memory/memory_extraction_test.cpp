// What finished tasks and chat turns teach the project memory: the rule gates (tables of the
// cases that decide), the command-line backend against the fake `claude` (its breaker, its
// time-out with the process group, a prompt on standard input), the OpenAI-compatible backend
// against a loopback server, the storing into patterns.md or pending.md, and the extraction
// queue's bounds.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/app/service_wiring.h"
#include "backend/memory/extraction_backends.h"
#include "backend/memory/extraction_queue.h"
#include "backend/memory/feature_extraction.h"
#include "backend/memory/memory_entry.h"
#include "backend/memory/memory_files.h"
#include "backend/memory/memory_service.h"
#include "backend/memory/pending_memory.h"
#include "backend/memory/turn_extraction.h"
#include "backend/utils/process_object.h"
#include "tests/backend/memory/memory_test_util.h"
#include "tests/support/fake_agent.h"
#include "tests/support/local_http_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/provider_fixture.h"
#include "tests/support/test_support.h"

namespace quorvanel::memory_extraction {
namespace {

using oj = nlohmann::ordered_json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Both answers carry the same type label. The first is stored at once and the second, about docker
// builds, is held for confirmation, so the text decides the risk.
const char* const kLowRiskAnswer = "## [已验证的坑] 构建前先安装依赖\n构建前先运行 pnpm install，否则缺少依赖。\n> Why: 锁文件变化后旧依赖不可用";
const char* const kHighRiskAnswer = "## [已验证的坑] docker 构建要先拉基础镜像\n离线时 docker build 会失败。";

oj fail_scenario() { return {{"steps", oj::array({{{"err", "boom"}}})}, {"exit_code", 1}}; }
oj answer_scenario(const std::string& text) { return {{"steps", oj::array({qvtest::out_step(text)})}}; }

class ExtractionTest : public ::testing::Test {
 protected:
  // The memory switch is on for the temporary project, and the hooks are installed before a test
  // body runs, since memory_service reaches the extraction code through them.
  void SetUp() override {
    memory_test::set_auto_memory(dir(), true);
    make_process_object<MemoryExtractionHooks>(memory_extraction_hooks());
  }
  fs::path dir() const { return project_.path(); }
  // The backends with the breaker on the test's clock and a short time-out.
  ExtractionBackends& backends(std::chrono::milliseconds timeout = 20s) {
    // Makes a fresh ExtractionBackends whose breaker starts at zero; a test that calls this twice
    // goes on with the second reference. The clock and the waits between HTTP attempts go through
    // the fixture, so pauses of seconds cost no time here.
    return make_process_object<ExtractionBackends>(BackendOptions{
        .cli_timeout = timeout,
        .cli_kill_grace = 200ms,
        .now = [this] { return now_.load(); },
        .http_wait = [this](std::chrono::milliseconds d) { waits_.push_back(d); }});
  }
  std::vector<std::string> stored() const {
    return memory_entry::split_entries(memory_service::load_patterns_md(dir())).entries;
  }

  qvtest::TempDir project_;
  qvtest::FakeAgent agent_;
  // Moves when a test assigns it. Atomic, because the backend may read it on a thread other than
  // the one that sets it.
  std::atomic<std::chrono::steady_clock::time_point> now_{std::chrono::steady_clock::now()};
  std::vector<std::chrono::milliseconds> waits_;
};

TEST(FeatureCandidate, TheGateDecidesWithoutAModel) {
  auto task = [](oj fields) {
    oj t{{"passes", true}, {"status", "completed"}};
    t.update(fields);
    return nlohmann::json(t);
  };
  auto edit = [](const std::string& path) { return oj{{"name", "Edit"}, {"input", {{"file_path", path}}}}; };
  using Tags = std::vector<std::string>;
  // files lists the paths after shortening to their last four parts:
  // frontend/src/components/ui/button.tsx has five and loses frontend. A Bash call adds no file
  // even with a file_path, and a MultiEdit whose input is plain text uses that text, trimmed, as
  // the path. type stays null when the gate turns the task down.
  struct Case {
    const char* name;
    nlohmann::json task;
    std::string summary;
    oj calls;
    std::string reason;
    oj type;
    std::vector<std::string> files;
    Tags with;
    Tags without;
  } cases[] = {
      {"awaiting verification", task({{"status", "awaiting_verification"}, {"description", "修复 bug"}}), "",
       oj::array({edit("src/a.ts")}), "feature_not_completed", nullptr, {}, {}, {}},
      {"cosmetic", task({{"description", "调整按钮颜色"}}), "", oj::array({edit("src/pages/Home.vue")}), "low_value_feature",
       nullptr, {"src/pages/Home.vue"}, {}, {}},
      {"cosmetic on a shared surface", task({{"description", "调整按钮颜色"}}), "",
       oj::array({edit("frontend/src/components/ui/button.tsx")}), "eligible", "architecture_pattern",
       {"src/components/ui/button.tsx"}, {}, {}},
      {"shell and text inputs", task({{"description", "统一日志命名"}}), "",
       oj::array({{{"name", "Bash"}, {"input", {{"file_path", "x.py"}}}},
                  {{"name", "MultiEdit"}, {"input", "  src/app.ts  "}},
                  {{"name", "write"}, {"input", "{\"file_path\": \"y\"}"}}}),
       "eligible", "engineering_convention", {"src/app.ts"}, {}, {}},
      {"long path cut to four parts", task({{"description", "统一前缀"}}), "",
       oj::array({edit("/Users/me/proj/frontend/app/main.ts")}), "eligible", "engineering_convention",
       {"proj/frontend/app/main.ts"}, {"frontend"}, {}},
      {"issue task on shared files", task({{"description", "接口"}, {"issue_id", "ISS-1"}}), "", oj::array({edit("src/api/x.ts")}),
       "eligible", "gotcha", {"src/api/x.ts"}, {"api"}, {}},
      {"substring tags", task({{"description", "rapid 列表"}}), "JWT", oj::array(), "eligible", "architecture_pattern", {},
       {"api", "auth"}, {}},
      {"nothing reusable", task({{"description", "新增统计页"}}), "", oj::array({edit("src/pages/stats.vue")}),
       "no_reusable_pattern_detected", nullptr, {"src/pages/stats.vue"}, {"frontend"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Tags are matched as substrings: rapid contains api, and JWT in the summary gives auth. A
    // task refused as unfinished lists no files, although it has an edit, while the later refusals
    // do.
    const CandidateAnalysis a = analyze_extraction_candidate(c.task, c.summary, c.calls);
    EXPECT_EQ(a.reason, c.reason);
    EXPECT_EQ(a.should_extract, c.reason == "eligible");
    EXPECT_EQ(a.to_json()["candidate_type"], c.type);
    EXPECT_EQ(a.changed_files, c.files);
    for (const auto& t : c.with) EXPECT_NE(std::find(a.tags.begin(), a.tags.end(), t), a.tags.end()) << t;
    for (const auto& t : c.without) EXPECT_EQ(std::find(a.tags.begin(), a.tags.end(), t), a.tags.end()) << t;
  }
}

TEST(FeatureCandidate, ForcedExtractionAndThePrompt) {
  // The type comes first: gotcha isn't forced even with the auth tag and a true last argument. For
  // an architecture pattern auth is enough alone, while package.json with the api tag needs the
  // last argument to be true.
  EXPECT_TRUE(should_force_extract_memory("architecture_pattern", {}, {"auth"}, false));
  EXPECT_FALSE(should_force_extract_memory("gotcha", {}, {"auth"}, true));
  EXPECT_TRUE(should_force_extract_memory("architecture_pattern", {"src/common/x.ts", "package.json"}, {}, true));
  EXPECT_FALSE(should_force_extract_memory("architecture_pattern", {"package.json"}, {"api"}, false));
  EXPECT_TRUE(should_force_extract_memory("architecture_pattern", {"package.json"}, {"api"}, true));

  const nlohmann::json feature{{"id", 3}, {"description", "接口"}};
  // Runs of spaces in the summary shrink to one, and a file holding just its heading counts as no
  // existing memory.
  const std::string plain = memory_extraction_user_message(feature, "a  b", {}, {"api"}, "# Project Patterns\n", false);
  EXPECT_EQ(plain.find("=== 已有记忆"), std::string::npos) << "an empty patterns file adds no section";
  EXPECT_NE(plain.find("\"summary\": \"a b\""), std::string::npos) << plain;
  EXPECT_NE(plain.find("\"candidate_type\": \"architecture_pattern\""), std::string::npos);
  const std::string forced = memory_extraction_user_message(feature, "", {}, {}, "# Project Patterns\n\n## 旧\n正文\n", true);
  EXPECT_NE(forced.find("这是高价值候选的复核提取"), std::string::npos);
  EXPECT_NE(forced.find("=== 已有记忆（如果新提取的内容与已有重复，请跳过） ===\n# Project Patterns\n\n## 旧\n正文\n"),
            std::string::npos);
}

TEST(TurnCandidate, TheGateDecidesOnTheUsersWordsAndTheAnswer) {
  struct Case {
    const char* user;
    const char* answer;
    bool candidate;
  } cases[] = {
      {"以后按钮统一用圆角", "好的", true},                       // a high-value term wins over a low-value one
      {"把按钮颜色改成蓝色", "已修改 docker 配置", false},        // low value before the cue check
      {"docker 构建失败的原因是什么", "因为缺少依赖", true},       // a cue, no local edit
      {"docker 构建失败的原因是什么", "已修改这个依赖", false},    // the answer's words hit the local-edit pattern
      {"我们怎么选", "we decide later", true},                    // "ci" inside "decide"
      {"今天天气不错", "是的", false},                            // no cue
      {"记住用 pnpm", "   ", false},                              // an empty answer
  };
  for (const auto& c : cases) EXPECT_EQ(is_turn_memory_candidate(c.user, c.answer), c.candidate) << c.user << " / " << c.answer;
  EXPECT_EQ(build_turn_user_message(std::string(1600, 'u'), std::string(1200, 'a')),
            "=== 用户消息 ===\n" + std::string(1500, 'u') + "\n\n=== AI 回复（摘要） ===\n" + std::string(1000, 'a'));
  // A chat turn gives one entry even if the model sends two; the task path below keeps two of
  // three.
  const std::string two = extract_turn_md_from_response("## [工程约定] 一\n正文一\n\n## [工程约定] 二\n正文二");
  EXPECT_EQ(memory_entry::count_entries(two), 1u);
  EXPECT_NE(two.find("source:turn-extraction"), std::string::npos);
  EXPECT_NE(two.find("confidence:0.7"), std::string::npos);
}

TEST_F(ExtractionTest, TheCommandLineToolAnswersOnceInTextMode) {
  ExtractionBackends& b = backends();
  agent_.set_scenario(answer_scenario("## [工程约定] 一\n正文一\n\n## [工程约定] 二\n正文二\n\n## [工程约定] 三\n正文三"));
  const auto md = b.extract_via_cli(dir(), "提示");
  ASSERT_TRUE(md);
  EXPECT_EQ(memory_entry::count_entries(*md), 2u) << "at most two entries";
  EXPECT_NE(md->find("source:feature-extraction"), std::string::npos);
  const oj rec = agent_.record();
  // The tool's own path is compared with itself, as it depends on where the fake was set up; the
  // other arguments and their order must match.
  EXPECT_EQ(rec["argv"], oj::array({rec["argv"][0], "-p", "提示", "--output-format", "text", "--max-turns", "1"}));
  // Both sides are made canonical because a temporary folder can be reached through a symbolic
  // link.
  EXPECT_EQ(fs::canonical(rec["cwd"].get<std::string>()), fs::canonical(dir()));

  // A prompt too long for one argument goes on standard input.
  const std::string long_prompt(kMaxPromptArgumentBytes + 10, 'x');
  agent_.set_scenario(answer_scenario(""));
  // An empty answer is an optional that holds an empty string, not an empty optional. It is a
  // successful run, so the breaker count stays at zero.
  ASSERT_EQ(b.extract_via_cli(dir(), long_prompt), std::optional<std::string>(""));
  EXPECT_EQ(agent_.record()["stdin"], long_prompt);
  EXPECT_EQ(agent_.record()["argv"].size(), 6u);
  EXPECT_EQ(b.breaker().fail_count, 0);
}

TEST_F(ExtractionTest, TheBreakerOpensAfterThreeFailuresAndClosesAfterItsPause) {
  ExtractionBackends& b = backends();
  // Each start of the fake takes the next scenario, so refused calls use none up. The fourth
  // scenario must be the one that succeeds after the pause.
  agent_.set_scenario({{"sequence", oj::array({fail_scenario(), fail_scenario(), fail_scenario(), answer_scenario(kLowRiskAnswer),
                                                fail_scenario(), fail_scenario(), fail_scenario()})}});
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(b.extract_via_cli(dir(), "p"));
  EXPECT_TRUE(b.breaker().open);
  EXPECT_FALSE(b.extract_via_cli(dir(), "p"));
  EXPECT_EQ(agent_.sequence_starts(), 3) << "no fourth start while open";

  // One second short of the pause the call is still refused; the next step lands exactly on
  // kCliCooldown, and there it is let through. The refused calls in between don't extend the
  // pause.
  now_ = now_.load() + kCliCooldown - 1s;
  EXPECT_FALSE(b.extract_via_cli(dir(), "p"));
  EXPECT_EQ(agent_.sequence_starts(), 3);
  now_ = now_.load() + 1s;
  EXPECT_TRUE(b.extract_via_cli(dir(), "p")) << "the first call after the pause starts the tool";
  EXPECT_EQ(agent_.sequence_starts(), 4);
  EXPECT_EQ(b.breaker().fail_count, 0);
  for (int i = 0; i < 2; ++i) b.extract_via_cli(dir(), "p");
  EXPECT_FALSE(b.breaker().open) << "it takes three new failures";
  b.extract_via_cli(dir(), "p");
  EXPECT_TRUE(b.breaker().open);
}

TEST_F(ExtractionTest, AnOutputLimitFailureOfATurnDoesNotCount) {
  ExtractionBackends& b = backends();
  agent_.set_scenario({{"steps", oj::array({{{"err", "Error: Claude's response exceeded the 64000 output token maximum"}}})},
                       {"exit_code", 1}});
  // The last argument marks the call as a chat turn. The same error text is ignored for the
  // breaker with true and counted with false.
  EXPECT_FALSE(b.extract_via_cli(dir(), "p", true));
  EXPECT_EQ(b.breaker().fail_count, 0);
  EXPECT_FALSE(b.extract_via_cli(dir(), "p", false));
  EXPECT_EQ(b.breaker().fail_count, 1);
  // A missing tool counts like any other failure.
  qvtest::EnvGuard missing("CLAUDE_CLI_PATH", (dir() / "no-such-claude").string());
  // PATH leads to the project folder, so a search there can't find another tool by that name.
  qvtest::EnvGuard path("PATH", dir().string());
  EXPECT_FALSE(b.extract_via_cli(dir(), "p"));
  EXPECT_EQ(b.breaker().fail_count, 2);
}

TEST_F(ExtractionTest, ARunPastTheLimitOrAtShutdownIsKilledWithItsGroup) {
  ExtractionBackends& b = backends(500ms);
  const fs::path pid_file = agent_.dir() / "grandchild.pid";
  // The fake starts a grandchild, writes its id and then sleeps 70 s, far beyond the 500 ms limit,
  // so it ends within the test only by being killed.
  agent_.set_scenario({{"steps", oj::array({{{"spawn_grandchild", {{"pid_file", pid_file.string()}}}}, {{"sleep_ms", 70000}}})}});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(b.extract_via_cli(dir(), "p"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 40s) << "not the whole 70 s";
  const int grandchild = qvtest::wait_for_pid_file(pid_file, 1s);
  ASSERT_GT(grandchild, 0);
  // If just the direct child were killed, the grandchild would live on; its end shows that the
  // group was reached.
  EXPECT_TRUE(qvtest::process_gone_within(grandchild, 5s));
  EXPECT_TRUE(qvtest::process_gone_within(agent_.record()["pid"].get<int>(), 5s));
  EXPECT_EQ(b.breaker().fail_count, 1);

  // At shutdown a running tool is killed with its group at once, and none starts after.
  ExtractionBackends& running = backends(60s);
  // Without this the stopper would read the first run's id and stop before the second grandchild
  // exists.
  fs::remove(pid_file);
  // extract_via_cli blocks the test's thread, so the stop has to come from another one. It waits
  // for the id file, which shows that the tool and its child are running.
  std::jthread stopper([&] {
    if (qvtest::wait_for_pid_file(pid_file, 20s) > 0) running.stop_children();
  });
  EXPECT_FALSE(running.extract_via_cli(dir(), "p"));
  stopper.join();
  const int second = qvtest::wait_for_pid_file(pid_file, 1s);
  ASSERT_GT(second, 0);
  EXPECT_TRUE(qvtest::process_gone_within(second, 5s));
  EXPECT_EQ(running.breaker().fail_count, 0) << "a shutdown is no failure of the tool";
  fs::remove(agent_.record_path());
  // stop_children is final for this object: the next call starts nothing, and the removed record
  // file isn't written again.
  EXPECT_FALSE(running.extract_via_cli(dir(), "p"));
  EXPECT_EQ(agent_.record(), nullptr);
}

TEST_F(ExtractionTest, TheHttpBackendRetriesAndSendsItsKeyInAHeader) {
  std::atomic<int> calls{0};
  std::atomic<int> fail_with{429};
  // The first two requests fail with the current status and the third succeeds; with 401 every
  // request fails, whatever its number.
  qvtest::LocalHttpServer server([&](const qvtest::SeenRequest&) {
    const int n = calls++;
    if (n < 2 || fail_with == 401) return qvtest::Reply{.status = fail_with, .body = "{\"error\": {\"message\": \"slow down\"}}"};
    oj body{{"choices", oj::array({{{"message", {{"content", kLowRiskAnswer}}}}})}};
    return qvtest::Reply{.status = 200, .body = body.dump()};
  });
  // The slash at the end of the base address must not be doubled; the target checked below is
  // /v1/chat/completions.
  qvtest::use_provider("openai", server.url("/v1/"), "sk-secret-123", "gpt-x");
  ExtractionBackends& b = backends();
  qvtest::LogCapture log("memory_extraction");

  const auto md = b.extract_by_provider(dir(), "c0000001", "系统", "用户", "合并");
  ASSERT_TRUE(md);
  EXPECT_NE(md->find("## [已验证的坑] 构建前先安装依赖"), std::string::npos);
  EXPECT_EQ(waits_, (std::vector<std::chrono::milliseconds>{2s, 5s}));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/v1/chat/completions");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-secret-123");
  const oj sent = oj::parse(requests[0].body);
  EXPECT_EQ(sent["model"], "gpt-x");
  EXPECT_EQ(sent["temperature"], 0.2);
  EXPECT_EQ(sent["max_tokens"], 1024);
  // Turned into plain json, which sorts its keys, so the comparison doesn't depend on the order of
  // role and content.
  EXPECT_EQ(nlohmann::json(sent["messages"]),
            nlohmann::json::parse(R"([{"role":"system","content":"系统"},{"role":"user","content":"用户"}])"));
  EXPECT_EQ(agent_.record(), nullptr) << "the command line is not used";

  // Three refusals: none, with waits only between the attempts.
  fail_with = 401;
  calls = 0;
  waits_.clear();
  EXPECT_FALSE(b.extract_via_openai_compatible("s", "u", "c0000001"));
  EXPECT_EQ(calls.load(), 3);
  EXPECT_EQ(waits_, (std::vector<std::chrono::milliseconds>{2s, 5s}));
  // The capture has run since before the first call, so both the successful and the refused
  // attempts are searched for the key.
  for (const auto& line : log.lines()) EXPECT_EQ(line.text.find("sk-secret-123"), std::string::npos) << line.text;

  // Without a model nothing is sent.
  qvtest::use_provider("openai", server.url("/v1"), "k", "''");
  // Reset, so that zero afterwards proves no request reached the server. A model given as a pair
  // of quotes counts as none.
  calls = 0;
  EXPECT_FALSE(b.extract_via_openai_compatible("s", "u", "c0000001"));
  EXPECT_EQ(calls.load(), 0);
}

// The provider's type picks the backend; a Codex instance reaches the Claude Code command line
// through the runner backend, never the Codex tool.
TEST_F(ExtractionTest, ACodexProviderEndsOnTheClaudeCommandLine) {
  ExtractionBackends& b = backends();
  qvtest::use_provider("codex", "", "sk-codex");
  agent_.set_scenario(answer_scenario(kLowRiskAnswer));
  const auto md = b.extract_by_provider(dir(), "c0000001", "系统", "用户", "合并");
  ASSERT_TRUE(md);
  EXPECT_EQ(memory_entry::count_entries(*md), 1u);
  EXPECT_EQ(agent_.record()["name"], "claude");
  EXPECT_EQ(agent_.record()["argv"][2], "合并") << "the combined prompt";
}

TEST_F(ExtractionTest, ATurnWithACueIsStoredOrHeldByItsRisk) {
  backends();
  struct Case {
    const char* answer;
    bool written;
  } cases[] = {{kLowRiskAnswer, true}, {kHighRiskAnswer, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    agent_.set_scenario(answer_scenario(c.answer));
    const oj result = memory_service::extract_from_turn(dir(), "以后构建前都先装依赖", "好的，已经记下 pnpm 的用法");
    EXPECT_EQ(result["written"], c.written);
    EXPECT_EQ(result.value("needs_confirmation", false), !c.written);
    EXPECT_NE(result["entry"].get<std::string>().find("source:turn-extraction"), std::string::npos);
  }
  ASSERT_EQ(stored().size(), 1u);
  EXPECT_EQ(memory_entry::entry_title(stored()[0]), "[已验证的坑] 构建前先安装依赖");
  const oj pending = pending_memory::list_pending(dir());
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0]["title"], "[已验证的坑] docker 构建要先拉基础镜像");

  // No cue: no model call; the switch off: nothing at all.
  agent_.set_scenario(answer_scenario(kLowRiskAnswer));
  // The record of the last round is removed, so a null record at the end shows that neither call
  // started the tool.
  fs::remove(agent_.record_path());
  EXPECT_EQ(memory_service::extract_from_turn(dir(), "今天天气不错", "是的")["written"], false);
  memory_test::set_auto_memory(dir(), false);
  EXPECT_EQ(memory_service::extract_from_turn(dir(), "以后构建前都先装依赖", "好的")["reason"], "auto_memory_disabled");
  EXPECT_EQ(agent_.record(), nullptr);
}

TEST_F(ExtractionTest, AnAcceptedTaskStoresItsEntriesWithTagsAndFiles) {
  backends();
  agent_.set_scenario(answer_scenario(
      "## [架构决策] 接口统一前缀\n所有接口以 /api/v1 开头。\n\n## [工程约定] 返回结构\n统一 {code, data}。\n\n## [工程约定] 第三条\n不会保留。"));
  nlohmann::json task{{"id", 7}, {"description", "统一接口返回结构"}, {"passes", true}, {"status", "completed"}};
  nlohmann::json calls = nlohmann::json::array();
  // Ten files are written, but file_globs keeps the first eight, so m8 and m9 are missing from the
  // expected value. The paths have three parts and aren't shortened.
  for (int i = 0; i < 10; ++i) calls.push_back({{"name", "Write"}, {"input", {{"file_path", "backend/api/m" + std::to_string(i) + ".py"}}}});
  const oj meta = memory_service::extract_and_store_with_meta(dir(), task, "接口已统一", calls);
  EXPECT_EQ(meta["source"], "llm");
  // Headings of the stored entries, in the answer's order; the third is beyond the limit of two.
  EXPECT_EQ(meta["new_entries"], oj::array({"## [架构决策] 接口统一前缀", "## [工程约定] 返回结构"}));
  EXPECT_EQ(meta["item_count"], 2);
  EXPECT_EQ(meta["analysis"]["candidate_type"], "architecture_pattern");
  ASSERT_EQ(stored().size(), 2u);
  const oj first = memory_entry::parse_entry_metadata(stored()[0]);
  EXPECT_EQ(first["source"], "feature-extraction");
  EXPECT_EQ(first["file_globs"], "backend/api/m0.py,backend/api/m1.py,backend/api/m2.py,backend/api/m3.py,"
                                 "backend/api/m4.py,backend/api/m5.py,backend/api/m6.py,backend/api/m7.py");
  EXPECT_NE(first["tags"].get<std::string>().find("api"), std::string::npos);
  // The command line takes a single prompt, so the instructions and the task context are joined by
  // a rule line.
  const std::string prompt = agent_.record()["argv"][2].get<std::string>();
  EXPECT_NE(prompt.find("\n\n---\n\n请根据以下已完成 feature 的上下文"), std::string::npos);
  EXPECT_NE(prompt.find("=== Feature Context ==="), std::string::npos);

  // Unfinished: declined before any model call; an empty answer is reported as such.
  task["status"] = "awaiting_verification";
  fs::remove(agent_.record_path());
  // passes is still true here, so the status alone is enough to decline.
  EXPECT_EQ(memory_service::extract_and_store_with_meta(dir(), task, "", calls)["analysis"]["reason"], "feature_not_completed");
  EXPECT_EQ(agent_.record(), nullptr);
  task["status"] = "completed";
  // The answer has no heading, so no entry can be read from it and it counts as empty, which
  // differs from a failed gate.
  agent_.set_scenario(answer_scenario("没有可复用的内容"));
  EXPECT_EQ(memory_service::extract_and_store_with_meta(dir(), task, "", calls)["analysis"]["reason"], "llm_returned_empty");
}

TEST(ExtractionQueueTest, ABurstNeverTakesMoreThanItsWorkers) {
  ExtractionQueue queue({.workers = 3, .max_waiting = 64});
  std::mutex mu;
  std::condition_variable cv;
  int active = 0, peak = 0, done = 0, same_key_active = 0, same_key_peak = 0;
  std::vector<int> same_key_order;
  auto job = [&](bool same_key, int n) {
    // same_key and n are copied because they end with the call to job, while the counters are
    // captured by reference and outlive the jobs, as the test waits for all 50.
    return [&, same_key, n] {
      {
        std::lock_guard lock(mu);
        peak = std::max(peak, ++active);
        if (same_key) same_key_peak = std::max(same_key_peak, ++same_key_active), same_key_order.push_back(n);
      }
      // The lock is free during the sleep, so jobs can overlap; holding it would keep the peak at
      // one and the check would prove nothing.
      std::this_thread::sleep_for(5ms);
      std::lock_guard lock(mu);
      --active;
      if (same_key) --same_key_active;
      ++done;
      cv.notify_all();
    };
  };
  // All 50 jobs fit a line of 64 even if none has started, so no submit may fail.
  for (int i = 0; i < 45; ++i) ASSERT_TRUE(queue.submit("window-" + std::to_string(i), job(false, i)));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(queue.submit("window-same", job(true, i)));
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return done == 50; }));
  EXPECT_LE(peak, 3);
  EXPECT_EQ(same_key_peak, 1) << "one extraction per window at a time";
  // Jobs of one key run one after another in the order of submission, even with workers free.
  EXPECT_EQ(same_key_order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(ExtractionQueueTest, AFullLineDropsTheJob) {
  ExtractionQueue queue({.workers = 1, .max_waiting = 2});
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> ran{0};
  auto blocker = [&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    ++ran;
  };
  // The sole worker must have taken this job before the next submits, or it would still count as
  // waiting and fill one of the two places.
  ASSERT_TRUE(queue.submit("a", blocker));
  while (queue.running() == 0) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(queue.submit("b", [&] { ++ran; }));
  // A second job of the busy key waits in the same line and takes its last place, so c is refused.
  EXPECT_TRUE(queue.submit("a", [&] { ++ran; }));
  EXPECT_FALSE(queue.submit("c", [&] { ++ran; })) << "two waiting already";
  {
    // Setting the flag under mu keeps the blocker from missing the wake-up between its check and
    // its wait.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // Polls for about five seconds at least and ends early once the blocker and the two waiting jobs
  // have run; c would make it four.
  for (int i = 0; i < 5000 && ran < 3; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(ran.load(), 3);
}

}  // namespace
}  // namespace quorvanel::memory_extraction
