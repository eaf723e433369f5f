// The runners of chat windows against the fake agent tool: the resume decision of an
// activation, the active-window limit, the idle time-out on a clock the test moves, a
// provider change, serialised activation of one window, and a slow stop that leaves other
// windows' look-ups alone.
#include "backend/chat/window_manager.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <future>
#include <tuple>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/agents/cli_runner.h"
#include "backend/agents/runner_history.h"
#include "backend/http/task.h"
#include "backend/app/startup_sequence.h"
#include "backend/foundation/settings/project_config.h"
#include "backend/utils/error_kinds.h"
#include "backend/utils/process_object.h"
#include "tests/backend/agents/runner_test_util.h"
#include "tests/backend/chat/toolless_runner.h"
#include "tests/support/fake_agent.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ojson = nlohmann::ordered_json;
using qvtest::out_step;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// One turn of the fake: a text and its result with the session id.
ojson answer_turn(const std::string& text, const std::string& session) {
  // The result line carries the session id, which is how a runner learns the session that a later
  // turn can resume.
  return ojson::array({out_step(qvtest::assistant_line({qvtest::text_block(text)})),
                       out_step(qvtest::result_line({{"result", text}, {"session_id", session}, {"total_cost_usd", 0.01}}))});
}

// Six equal turns let one fake process answer several messages in a row without running out of
// script.
ojson answering_scenario(const std::string& session = "sess-live") {
  ojson turns = ojson::array();
  for (int i = 0; i < 6; ++i) turns.push_back(answer_turn("好的", session));
  return ojson{{"turns", turns}};
}

// A clock the test moves.
struct MovableClock {
  // The offset is shared, so the function already handed to a manager sees every later advance,
  // and copies of the clock move together.
  std::shared_ptr<std::atomic<int64_t>> offset_s = std::make_shared<std::atomic<int64_t>>(0);
  // Real time is read once, at construction. After that the clock stands still until a test
  // advances it, which makes exact deadline comparisons possible.
  std::chrono::steady_clock::time_point base = std::chrono::steady_clock::now();
  std::function<std::chrono::steady_clock::time_point()> fn() const {
    // Captures copies of the pointer and the base rather than this, so the function stays valid
    // even if it outlives the clock object.
    return [o = offset_s, b = base] { return b + std::chrono::seconds(o->load()); };
  }
  void advance(int64_t seconds) const { offset_s->fetch_add(seconds); }
};

// Runs a real WindowManager against fake agent processes. Tests judge the outcome from three
// sides: the runner objects in the registry, the window record in the store, and the files in
// which each fake notes its command line and input.
class WindowSessionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qvtest::use_offline_prices();
    // Three Claude instances, one Codex and one Gemini allow changes within a type and across
    // types. The last argument selects cl-1, which is what a request without an instance gets.
    qvtest::set_provider_instances(
        nlohmann::json::array({{{"id", "cl-1"}, {"type", "claude"}, {"name", "C1"}},
                               {{"id", "cl-2"}, {"type", "claude"}, {"name", "C2"}},
                               {{"id", "cl-proxy"}, {"type", "claude"}, {"name", "P"},
                                {"base_url", "https://proxy.example.com/v1"}},
                               {{"id", "cx-1"}, {"type", "codex"}, {"name", "X"}},
                               {{"id", "gm-1"}, {"type", "gemini"}, {"name", "G"}}}),
        "cl-1");
    agent.set_scenario(answering_scenario());
    make_manager();
  }
  // Drops the manager while the fake agent, the folders and the event log of the fixture still
  // exist.
  void TearDown() override { wm.reset(); }

  // Also used in the middle of a test to imitate a backend restart: the new manager knows nothing
  // but what the old one stored in the project folder.
  void make_manager(WindowManagerOptions options = {}) {
    // The old manager goes first, so two managers never work on the same windows at once.
    wm.reset();
    // Clock and timer thread are overridden whatever the caller passed. With no thread, an idle
    // time-out happens only when a test calls _check_idle_timers itself.
    options.clock = clock.fn();
    options.idle_timer_thread = false;
    wm = std::make_unique<WindowManager>(std::move(options));
  }
  fs::path project() const { return tmp.path() / "proj"; }
  std::string new_window(const std::string& module = "qa") {
    return wm->store().create_window(project(), module, "窗口")["id"].get<std::string>();
  }
  // Leaves provider instance and resume mode unset, so a test that needs them has to set them on
  // the returned request. The project id is part of the key under which the runner is found later.
  WindowActivation act(const std::string& window, const std::string& project_id = "p1") {
    return WindowActivation{.project_dir = project(),
                            .project_id = project_id,
                            .module = "qa",
                            .window_id = window,
                            .system_prompt = "你是助手。",
                            .on_event = events.callback()};
  }
  // Reads the stored record afresh on each call, so earlier copies do not follow later changes.
  // The window is copied out because the loaded data ends with this function; an unknown window
  // gives null.
  ojson record(const std::string& window, const std::string& module = "qa") {
    auto data = wm->store()._load_windows_data(project(), module);
    const auto* w = WindowStore::_find_window(data, window);
    return w ? *w : ojson(nullptr);
  }
  // What the fake started as `pid` recorded (each fake writes a record of its own); null
  // until it has written one.
  ojson record_of(int pid) const {
    // The name must match the pattern set in per_pid_records, where %p stands for the process id.
    auto text = qvtest::read_file(agent.dir() / ("rec-" + std::to_string(pid) + ".json"));
    // Parsing runs without exceptions: a half-written record gives a value that is not an object,
    // so the waiting callers simply try again.
    return text.empty() ? ojson(nullptr) : ojson::parse(text, nullptr, false);
  }
  // Waits for the record, because a started process needs a moment to write it. If it never comes
  // the test is marked as failed but goes on.
  ojson record_of(const std::shared_ptr<AgentRunner>& runner) const {
    ojson rec;
    EXPECT_TRUE(qvtest::eventually([&] { return (rec = record_of(pid_of(runner))).is_object(); }));
    return rec;
  }
  // The argument after `flag` in the command line of the runner's tool, or "".
  std::string recorded_arg(const std::shared_ptr<AgentRunner>& runner, const std::string& flag) const {
    auto argv = record_of(runner)["argv"];
    // Adding to i instead of subtracting from the size keeps an empty argument list from wrapping
    // round. A flag in last place has no value and gives "".
    for (size_t i = 0; i + 1 < argv.size(); ++i)
      if (argv[i] == flag) return argv[i + 1].get<std::string>();
    return {};
  }
  // A runner without a process gives -1, which matches no record file.
  static int pid_of(const std::shared_ptr<AgentRunner>& runner) { return runner->process_pid().value_or(-1); }
  // How many fakes were started (each writes its record).
  size_t starts() const {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(agent.dir()))
      if (e.path().filename().string().rfind("rec-", 0) == 0) ++n;
    return n;
  }

  // Declared before per_pid_records, whose initialiser asks it for its folder.
  qvtest::FakeAgent agent;
  qvtest::EnvGuard per_pid_records{"FAKE_AGENT_RECORD", (agent.dir() / "rec-%p.json").string()};
  qvtest::TempDir tmp;
  qvtest::EventLog events;
  MovableClock clock;
  // Declared last and so destroyed first, before the clock, the events and the folders it was
  // given.
  std::unique_ptr<WindowManager> wm;
};

// Checks the decision on its own, without processes or files. The row names the rule that applied,
// so two cases that both end without a session can still be told apart.
TEST(WindowResumeDecision, Table) {
  using Inject = ResumePlan::Inject;
  // A saved session is resumed even when cross_type is set, so the flag matters only when nothing
  // is saved for the provider. Only an explicit resume mode or a checkpoint restore sets it aside.
  const ojson saved{{"session_id", "s-1"}, {"last_msg_index", 2}, {"permission_mode", ""}};
  // A session saved in plan mode is resumed only in plan mode. With plan_mode unset, s-plan is
  // skipped and a summary is injected; with it set, s-plan is resumed and nothing is injected.
  // When the saved entry names no mode, the window's last mode decides, as in the case with s-2.
  const ojson plan_saved{{"session_id", "s-plan"}, {"last_msg_index", 2}, {"permission_mode", "plan"}};
  // Belongs to Codex instance cx-1. A native restore there resumes s-cp in preference to the saved
  // s-1, while one on gm-1 gives an error. A compact resume takes just the capsule, so it works
  // for a Claude request too.
  const ojson checkpoint{{"id", "cp_1"}, {"native_session_id", "s-cp"}, {"provider_type", "codex"},
                         {"provider_instance_id", "cx-1"}, {"capsule", "C"}};
  struct Case {
    const char* name;
    ResumeInputs in;
    const char* row;
    std::optional<std::string> session;
    // What to put in front of the new conversation in place of a resumed session. Every case that
    // resumes one expects none here.
    Inject inject;
    // Left out by most cases, which then expect no error.
    bool error = false;
  } cases[] = {
      {"same provider: its saved session", {.provider_type = "claude", .saved_info = saved}, "saved_session", "s-1",
       Inject::none},
      {"other provider type: the summary", {.provider_type = "codex", .cross_type = true}, "cross_type", std::nullopt,
       Inject::summary},
      {"a saved session wins over a type change", {.provider_type = "codex", .saved_info = saved, .cross_type = true},
       "saved_session", "s-1", Inject::none},
      {"plan session outside plan mode", {.provider_type = "claude", .saved_info = plan_saved}, "plan_session_skipped",
       std::nullopt, Inject::summary},
      {"plan session in plan mode", {.provider_type = "claude", .saved_info = plan_saved, .plan_mode = true},
       "saved_session", "s-plan", Inject::none},
      {"plan mode from the window's last mode",
       {.provider_type = "claude", .saved_info = ojson{{"session_id", "s-2"}}, .last_permission_mode = "plan"},
       "plan_session_skipped", std::nullopt, Inject::summary},
      {"legacy Claude session", {.provider_type = "claude", .legacy_session_id = "s-old"}, "legacy_session", "s-old",
       Inject::none},
      {"legacy plan session",
       {.provider_type = "claude", .last_permission_mode = "plan", .legacy_session_id = "s-old"},
       "legacy_plan_skipped", std::nullopt, Inject::summary},
      {"fresh start", {.resume_mode = "fresh_start", .provider_type = "claude", .saved_info = saved}, "fresh_start",
       std::nullopt, Inject::none},
      {"compact from a checkpoint",
       {.resume_mode = "compact_resume", .checkpoint = checkpoint, .provider_type = "claude", .saved_info = saved},
       "compact_resume", std::nullopt, Inject::checkpoint_capsule},
      {"compact without a checkpoint", {.resume_mode = "compact_resume", .provider_type = "claude"}, "compact_resume",
       std::nullopt, Inject::built_capsule},
      {"visible history", {.resume_mode = "visible_history_resume", .provider_type = "gemini"},
       "visible_history_resume", std::nullopt, Inject::built_visible_history},
      {"native restore, same instance",
       {.context_action = "restore_checkpoint_native", .checkpoint = checkpoint, .provider_instance_id = "cx-1",
        .provider_type = "codex", .saved_info = saved},
       "restore_checkpoint", "s-cp", Inject::none},
      {"native restore across tools is refused",
       {.context_action = "restore_checkpoint_native", .checkpoint = checkpoint, .provider_instance_id = "gm-1",
        .provider_type = "gemini"},
       "restore_checkpoint", std::nullopt, Inject::none, true},
      {"native restore of a missing checkpoint", {.context_action = "restore_checkpoint_native", .provider_type = "claude"},
       "restore_checkpoint_missing", std::nullopt, Inject::none},
      {"nothing saved", {.provider_type = "claude"}, "none", std::nullopt, Inject::none},
  };
  // The trace names the case in a failure message, since all cases share the checks below.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = decide_window_resume(c.in);
    EXPECT_EQ(plan.row, c.row);
    EXPECT_EQ(plan.session_id, c.session);
    EXPECT_EQ(plan.inject, c.inject);
    EXPECT_EQ(plan.error.has_value(), c.error);
    if (plan.error) {
      EXPECT_THAT(*plan.error, HasSubstr("跨 CLI"));
    }
    // The hint must be set exactly when a session is resumed, so it follows from the session and
    // needs no column of its own.
    EXPECT_EQ(plan.new_conversation_hint, plan.session_id.has_value());
  }
}

// Takes the main decisions through a real start and checks them on the command line the tool
// received, not on the plan.
TEST_F(WindowSessionsTest, ActivationResumesAsTheWindowSays) {
  struct Case {
    const char* name;
    std::function<void(const std::string& window)> setup;
    // Just the provider instance and the resume mode are copied into the request below. Any other
    // field set in a case would have no effect.
    WindowActivation extra;  // provider instance and modes
    std::string resume;      // the --resume argument, "" for none
    std::string prompt_start;
    std::string branch_reason;  // of the current branch afterwards, when checked
  } cases[] = {
      {"same provider",
       [&](const std::string& w) { wm->sessions().save_runner_session(project(), "qa", w, "s-same", "cl-1"); },
       {.provider_instance_id = "cl-1"}, "s-same", "你是助手。", ""},
      {"another instance of the type: the type's latest session",
       [&](const std::string& w) { wm->sessions().save_runner_session(project(), "qa", w, "s-type", "cl-1"); },
       {.provider_instance_id = "cl-2"}, "s-type", "你是助手。", ""},
      {"other provider type: no resume, the summary",
       [&](const std::string& w) { wm->sessions().save_runner_session(project(), "qa", w, "s-codex", "cx-1"); },
       {.provider_instance_id = "cl-1"}, "", "[Previous Conversation Context]", ""},
      {"plan session outside plan mode",
       [&](const std::string& w) { wm->sessions().save_runner_session(project(), "qa", w, "s-plan", "cl-1", "plan"); },
       {.provider_instance_id = "cl-1"}, "", "[Previous Conversation Context]", "plan_session_skipped"},
      {"fresh start with forced history", [&](const std::string& w) {
         // Both a saved session and a reset that asks for history are in place. The explicit fresh
         // start must override both: no resume argument and no context before the system prompt.
         wm->sessions().save_runner_session(project(), "qa", w, "s-f", "cl-1");
         wm->sessions().reset_window_runtime_context(project(), "p1", "qa", w);
       },
       {.provider_instance_id = "cl-1", .resume_mode = "fresh_start"}, "", "你是助手。", "manual_fresh_start"},
      {"forced history after a reset", [&](const std::string& w) {
         // The same state as in the case before but without a resume mode. The reset must now keep
         // the saved session from being resumed and bring in the summary.
         wm->sessions().save_runner_session(project(), "qa", w, "s-g", "cl-1");
         wm->sessions().reset_window_runtime_context(project(), "p1", "qa", w);
       },
       {.provider_instance_id = "cl-1"}, "", "[Previous Conversation Context]", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = new_window();
    // Gives the window some history. Without earlier messages there would be nothing to summarise
    // in the cases that expect context.
    wm->conversations().save_conversation(project(), "qa", w, ojson{{"role", "user"}, {"content", "早先的问题"}});
    wm->conversations().save_conversation(project(), "qa", w, ojson{{"role", "assistant"}, {"content", "早先的回答"}});
    // Runs after the messages are stored and before the activation, which reads the state that it
    // prepares.
    c.setup(w);
    auto request = act(w);
    request.provider_instance_id = c.extra.provider_instance_id;
    request.resume_mode = c.extra.resume_mode;
    auto runner = wm->sessions().activate_window(request);
    EXPECT_EQ(recorded_arg(runner, "--resume"), c.resume);
    // The first check tells whether context was put in front; the second makes sure the window's
    // own system prompt is still there behind it.
    EXPECT_THAT(recorded_arg(runner, "--system-prompt"), StartsWith(c.prompt_start));
    EXPECT_THAT(recorded_arg(runner, "--system-prompt"), HasSubstr("你是助手。"));
    // The request names no tools, so this is the default list. An empty list is a different thing
    // and is refused, as a later test shows.
    EXPECT_EQ(recorded_arg(runner, "--allowedTools"), "Read,Write,Edit,Bash,Grep,Glob");
    auto r = record(w);
    EXPECT_EQ(r["state"], "active");
    if (!c.branch_reason.empty()) {
      auto s = r["context_state"];
      // Branches are stored by id, so the current one is found through current_branch_id.
      EXPECT_EQ(s["branches"][s["current_branch_id"].get<std::string>()]["reason"], c.branch_reason);
    }
    // Stops this case's runner so that live runners do not add up over the six cases and reach the
    // active-window limit.
    wm->sessions().deactivate_window("p1", "qa", w);
  }
}

TEST_F(WindowSessionsTest, AnExpiredSessionStartsAgainAndSavesTheNewOne) {
  // The fake has two scripts. Started with a resume argument it reports an unknown session and
  // exits with code 1; started without one it answers under sess-new.
  agent.set_scenario(ojson{{"turns", ojson::array({answer_turn("新会话的回答", "sess-new")})},
                           {"on_resume",
                            {{"turns", ojson::array({ojson::array(
                                           {out_step(qvtest::result_line(
                                                {{"is_error", true},
                                                 {"duration_api_ms", 0},
                                                 {"subtype", "error_during_execution"},
                                                 {"result", ""},
                                                 {"errors", {"No conversation found with session ID: s-old"}}})),
                                            ojson{{"exit", 1}}})})}}}});
  auto w = new_window();
  wm->sessions().save_runner_session(project(), "qa", w, "s-old", "cl-1");
  auto request = act(w);
  // The caller sees just the answer of the second start: the failed resume must not come through
  // as an error. The title is taken from the message.
  auto [reply, title] = wm->sessions().send_message(request, "继续");
  EXPECT_EQ(reply, "新会话的回答");
  EXPECT_EQ(title, "继续");
  auto r = record(w);
  // The dead session id has to be replaced both in the provider's entry and in the window itself,
  // or the next activation would try s-old again.
  EXPECT_EQ(r["provider_sessions"]["cl-1"]["session_id"], "sess-new");
  EXPECT_EQ(r["session_id"], "sess-new");
}

TEST_F(WindowSessionsTest, EmptyToolListIsRefused) {
  auto w = new_window();
  auto request = act(w);
  // An empty list is set here, which differs from no list at all: it forbids every tool, whereas
  // an unset list gets the defaults.
  request.allowed_tools = std::vector<std::string>{};
  // All three ways to start work on a window must refuse. The unary plus makes the lambdas
  // function pointers of one type so that they fit in one list.
  for (auto call : {+[](WindowManager& m, const WindowActivation& a) { m.sessions().activate_window(a); },
                    +[](WindowManager& m, const WindowActivation& a) {
                      m.sessions().send_message_nowait({.activation = a, .message = "x"});
                    },
                    +[](WindowManager& m, const WindowActivation& a) { m.sessions().send_message(a, "x"); }}) {
    try {
      call(*wm, request);
      ADD_FAILURE() << "no error";
    } catch (const InvalidInputError& e) {
      EXPECT_STREQ(e.what(), "allowed_tools 为空列表，当前状态禁止所有工具操作");
    }
  }
  // The check has to come before the process is started, so no fake may have left a record.
  EXPECT_EQ(starts(), 0u);
}

// Runs the same request on an instance with a base_url and on one without. The context must reach
// the tool exactly one way: in the first message for the former, in the system prompt for the
// latter.
TEST_F(WindowSessionsTest, ContextForAProxiedClaudeGoesInFrontOfTheFirstMessage) {
  for (const std::string instance : {"cl-proxy", "cl-1"}) {
    SCOPED_TRACE(instance);
    auto w = new_window();
    wm->conversations().save_conversation(project(), "qa", w, ojson{{"role", "user"}, {"content", "旧问题"}});
    auto request = act(w);
    request.provider_instance_id = instance;
    // No checkpoint exists, so the compact context is built from the stored conversation.
    request.resume_mode = "compact_resume";
    wm->sessions().send_message_nowait({.activation = request, .message = "新问题"});
    auto runner = wm->runners().get_runner_runtime("p1", "qa", w);
    ASSERT_TRUE(runner);
    // Looks for the first user message among the lines the tool read from its input. Gives null
    // while the record or the message is not there yet, so it can be polled. The return type is
    // spelled out because the branches return different types.
    auto user_line = [&]() -> ojson {
      auto rec = record_of(pid_of(runner));
      if (!rec.is_object()) return nullptr;
      for (const auto& l : rec["stdin_lines"]) {
        auto line = ojson::parse(l.get<std::string>(), nullptr, false);
        if (line.is_object() && line.value("type", "") == "user") return line;
      }
      return nullptr;
    };
    // The send returns without waiting for the turn, so the tool may not have read the message
    // yet.
    ASSERT_TRUE(qvtest::eventually([&] { return !user_line().is_null(); }));
    auto content = user_line()["message"]["content"];
    // The content may be a plain string or a list of blocks. A dumped list keeps the Chinese text
    // as it is, so the substring checks work for both.
    std::string text = content.is_string() ? content.get<std::string>() : content.dump();
    if (instance == "cl-proxy") {
      EXPECT_THAT(recorded_arg(runner, "--system-prompt"), Not(HasSubstr("[Compact Resume Context]")));
      EXPECT_THAT(text, HasSubstr("[Compact Resume Context]"));
      EXPECT_THAT(text, HasSubstr("新问题"));
    } else {
      EXPECT_THAT(recorded_arg(runner, "--system-prompt"), StartsWith("[context]: [Compact Resume Context]"));
      EXPECT_THAT(text, Not(HasSubstr("[Compact Resume Context]")));
    }
    wm->sessions().deactivate_window("p1", "qa", w);
  }
}

// Three windows fill the limit and the fourth pushes out the one activated first, which is idle.
TEST_F(WindowSessionsTest, TheActiveLimitStopsTheOldestIdleRunner) {
  std::vector<std::string> windows;
  std::vector<std::shared_ptr<AgentRunner>> runners;
  for (int i = 0; i < 3; ++i) {
    windows.push_back(new_window());
    wm->sessions().save_runner_session(project(), "qa", windows.back(), "sess-" + std::to_string(i), "cl-1");
    runners.push_back(wm->sessions().activate_window(act(windows.back())));
  }
  const int oldest_pid = pid_of(runners[0]);
  // Taken before the eviction, to show afterwards that the limit leaves the window's state alone,
  // unlike the idle time-out, which sets it to suspended.
  const auto oldest_state = record(windows[0])["state"];
  auto fourth = new_window();
  wm->sessions().activate_window(act(fourth));
  // The evicted runner is stopped by a background job. Without this wait the checks below would
  // race with it.
  wm->runners()._wait_for_background_jobs();
  EXPECT_FALSE(wm->runners().get_runner("p1", "qa", windows[0]));
  EXPECT_TRUE(qvtest::process_gone_within(oldest_pid, 5s));
  // The whole process group has to be gone, not just the tool's main process, so that no child
  // lives on.
  EXPECT_TRUE(qvtest::live_group_members(oldest_pid).empty());
  for (int i = 1; i < 3; ++i) EXPECT_TRUE(wm->runners().get_runner("p1", "qa", windows[i])) << i;
  EXPECT_TRUE(wm->runners().get_runner("p1", "qa", fourth));
  auto r = record(windows[0]);
  EXPECT_EQ(r["state"], oldest_state) << "the evicted window's state stays";
  EXPECT_EQ(r["provider_sessions"]["cl-1"]["session_id"], "sess-0") << "its session is kept for the next runner";

  // The next activation of the evicted window resumes that session.
  auto resumed = wm->sessions().activate_window(act(windows[0]));
  // Eviction costs the window its process but not its conversation.
  EXPECT_EQ(recorded_arg(resumed, "--resume"), "sess-0");
}

TEST_F(WindowSessionsTest, TheActiveLimitStopsNoneWhenAllAreBusy) {
  // The turn never ends, so each runner stays busy for the whole test and none is a candidate for
  // stopping.
  agent.set_scenario(ojson{{"turns", ojson::array({ojson::array({ojson{{"hang", true}}})})}});
  std::vector<std::shared_ptr<AgentRunner>> runners;
  for (int i = 0; i < 4; ++i) {
    auto w = new_window();
    auto request = act(w, "p2");
    wm->sessions().send_message_nowait({.activation = request, .message = "慢慢来"});
    // Looked up under p2, the project id the request was made with. The test keeps the runner so
    // that it can ask it about its process at the end.
    runners.push_back(wm->runners().get_runner("p2", "qa", w));
    ASSERT_TRUE(runners.back());
    ASSERT_TRUE(runners.back()->is_turn_in_progress());
  }
  // Gives a wrongly scheduled stop the time to finish; otherwise the runners might still look
  // alive just below.
  wm->runners()._wait_for_background_jobs();
  for (const auto& runner : runners) EXPECT_TRUE(runner->is_process_alive());
  // Four are more than the limit of three: going over it is accepted rather than cutting off a
  // turn.
  EXPECT_EQ(wm->runners().iter_active_runners().size(), 4u);
}

TEST_F(WindowSessionsTest, IdleTimeOutOnTheTestsClock) {
  auto idle = new_window();
  wm->sessions().save_runner_session(project(), "qa", idle, "sess-idle", "cl-1");
  auto runner = wm->sessions().activate_window(act(idle));
  const int pid = pid_of(runner);
  // Drops the test's own reference, so that it does not keep the runner object alive past the
  // time-out.
  runner.reset();

  // One second short of the 1800 s limit, so the timer must not fire.
  clock.advance(1799);
  EXPECT_EQ(wm->runners()._check_idle_timers(), 0);
  wm->runners().note_window_activity("p1", "qa", idle);  // renews: 1800 s from now
  // Activity at 1799 s moved the deadline to 3599 s, and this brings the clock to 3598 s. Without
  // the renewal the timer would have fired long before.
  clock.advance(1799);
  EXPECT_EQ(wm->runners()._check_idle_timers(), 0);
  // Now 3600 s, one second past the renewed deadline.
  clock.advance(2);
  EXPECT_EQ(wm->runners()._check_idle_timers(), 1);
  EXPECT_FALSE(wm->runners().get_runner_runtime("p1", "qa", idle));
  EXPECT_TRUE(qvtest::process_gone_within(pid, 5s));
  auto r = record(idle);
  // The time-out marks the window as suspended and keeps its session, so a later activation can
  // resume it.
  EXPECT_EQ(r["state"], "suspended");
  EXPECT_EQ(r["provider_sessions"]["cl-1"]["session_id"], "sess-idle");
  // The timer has to go with the runner, or it would fire again for a window that has none.
  EXPECT_FALSE(wm->runners()._idle_deadline(RunnerRegistry::_runner_key("p1", "qa", idle)));

  // A runner in the middle of a turn is left alone, its timer armed again.
  agent.set_scenario(ojson{{"turns", ojson::array({ojson::array({ojson{{"hang", true}}})})}});
  auto busy = new_window();
  wm->sessions().send_message_nowait({.activation = act(busy), .message = "长任务"});
  // The busy window starts at 3600 s with a deadline of 5400 s, and this takes the clock to 5401
  // s.
  clock.advance(1801);
  // Counts expired timers, not stopped runners: this one is handled by arming it again.
  EXPECT_EQ(wm->runners()._check_idle_timers(), 1);
  auto live = wm->runners().get_runner("p1", "qa", busy);
  ASSERT_TRUE(live);
  EXPECT_TRUE(live->is_process_alive());
  auto deadline = wm->runners()._idle_deadline(RunnerRegistry::_runner_key("p1", "qa", busy));
  ASSERT_TRUE(deadline);
  // The new deadline counts from the moment of the check, so it is 7201 s and not 1800 s after the
  // old one. The exact comparison works because the clock stands still.
  EXPECT_EQ(*deadline, clock.fn()() + 1800s);
  EXPECT_EQ(record(busy)["state"], "active");
}

TEST_F(WindowSessionsTest, AProviderChangeRestartsTheRunner) {
  auto w = new_window();
  auto first = wm->sessions().activate_window(act(w));
  EXPECT_EQ(first->provider_instance_id(), "cl-1");  // the stage's provider: the selected one
  // Noted while the process runs, since the runner may have no pid once it has been stopped.
  const int first_pid = pid_of(first);
  auto request = act(w);
  request.provider_instance_id = "cl-2";
  auto second = wm->sessions().activate_window(request);
  // The test still holds the first runner, so the two addresses cannot be equal by reuse.
  EXPECT_NE(first, second);
  EXPECT_EQ(second->provider_instance_id(), "cl-2");
  EXPECT_TRUE(qvtest::process_gone_within(first_pid, 5s));
  // The runner uses cl-2 although cl-1 is the selected instance. The last argument turns that
  // comparison off, so the look-up returns the runner instead of stopping it.
  EXPECT_EQ(wm->runners().get_runner("p1", "qa", w, project(), true), second) << "no provider check";

  // The project settings now give the module's stage another instance: the look-up with the
  // project folder stops the old runner.
  ProjectConfig(project()).set_stage_providers(ojson{{"product_chat", "cl-1"}});
  const int second_pid = pid_of(second);
  // The same look-up with the comparison on has a side effect: it stops a runner whose instance no
  // longer fits the settings and returns nothing.
  EXPECT_FALSE(wm->runners().get_runner("p1", "qa", w, project()));
  EXPECT_TRUE(qvtest::process_gone_within(second_pid, 5s));
  EXPECT_FALSE(wm->runners().get_runner_runtime("p1", "qa", w));
}

// Two threads activate the same window at nearly the same moment. One has to wait for the other
// and then receive the same runner, not start a second process for the window.
TEST_F(WindowSessionsTest, ConcurrentActivationsOfOneWindowRunOne) {
  auto w = new_window();
  std::promise<void> go;
  // Holds both threads until they have been launched, so that their calls really overlap.
  auto gate = go.get_future().share();
  auto activate = [&] {
    gate.wait();
    return wm->sessions().activate_window(act(w));
  };
  auto a = std::async(std::launch::async, activate);
  auto b = std::async(std::launch::async, activate);
  go.set_value();
  auto ra = a.get();
  auto rb = b.get();
  EXPECT_EQ(ra, rb);
  // The record appears a little after the activation returns, so the first start has to be waited
  // for.
  ASSERT_TRUE(qvtest::eventually([&] { return starts() >= 1; }));
  // A wrongly started second process would need some time to write its record; counting at once
  // could miss it.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(starts(), 1u);
  EXPECT_EQ(wm->runners().iter_active_runners().size(), 1u);
}

TEST_F(WindowSessionsTest, DeactivateAndShutdownSaveSessions) {
  auto with_session = new_window();
  auto without = new_window();
  wm->sessions().save_runner_session(project(), "qa", with_session, "sess-keep", "cl-1");
  wm->sessions().activate_window(act(with_session));
  wm->sessions().activate_window(act(without));
  wm->sessions().deactivate_window("p1", "qa", without);
  // A window without a session ends as closed, whereas the one with a saved session ends as
  // inactive after the shutdown.
  EXPECT_EQ(record(without)["state"], "closed") << "no session to save";
  wm->runners().shutdown();
  EXPECT_TRUE(wm->runners().iter_active_runners().empty());
  auto r = record(with_session);
  EXPECT_EQ(r["state"], "inactive");
  // The session has to survive the shutdown, since it is what the window resumes from after a
  // restart.
  EXPECT_EQ(r["session_id"], "sess-keep");
}

// In contrast to the Claude tests, each turn here has a process that ends with it. The
// conversation therefore continues only if the next runner is started with the session id of the
// previous turn.
TEST_F(WindowSessionsTest, ACodexWindowResumesItsSessionTurnAfterTurn) {
  qvtest::FakeAgent codex("codex");
  // Builds the output of one turn: the tool names its thread, gives one message and completes. The
  // thread id is what the runner takes as its session id.
  auto turn = [](const std::string& thread, const std::string& text) {
    return ojson{{"steps", ojson::array({out_step({{"type", "thread.started"}, {"thread_id", thread}}),
                                         out_step({{"type", "item.completed"},
                                                   {"item", {{"id", "m"}, {"type", "agent_message"}, {"text", text}}}}),
                                         out_step({{"type", "turn.completed"},
                                                   {"usage", {{"input_tokens", 10}, {"output_tokens", 2}}}})})}};
  };
  // The command line of the last turn's tool.
  auto args_of = [&] {
    ojson rec;
    EXPECT_TRUE(qvtest::eventually([&] { return (rec = codex.record()).is_object() && rec.contains("argv"); }));
    std::string joined;
    // Each argument is followed by a line break, so a search for an id between two breaks matches
    // a whole argument and not a part of a longer one.
    for (const auto& a : rec["argv"]) joined += a.get<std::string>() + "\n";
    return joined;
  };
  auto w = new_window();
  // With earlier messages stored, a wrongly detected provider change would show as a summary in
  // the command line.
  wm->conversations().save_conversation(project(), "qa", w, ojson{{"role", "user"}, {"content", "早先的问题"}});
  wm->sessions().save_runner_session(project(), "qa", w, "s-cx-1", "cx-1");
  auto request = act(w);
  request.provider_instance_id = "cx-1";

  codex.set_scenario(turn("s-cx-2", "第一个回答"));
  wm->sessions().send_message_nowait({.activation = request, .message = "第一条"});
  ASSERT_TRUE(events.wait_for("turn_complete"));
  auto runner = wm->runners().get_runner_runtime("p1", "qa", w);
  ASSERT_TRUE(runner);
  EXPECT_THAT(args_of(), HasSubstr("\ns-cx-1\n")) << "the saved Codex session is resumed";
  EXPECT_THAT(args_of(), Not(HasSubstr("[Previous Conversation Context]"))) << "not taken for a type change";
  // The tool answered under another id than the one it was resumed with, and the runner must take
  // over the new one.
  ASSERT_EQ(runner->session_id(), "s-cx-2");
  wm->sessions().save_runner_session(project(), "qa", w, "s-cx-2", "cx-1");  // what turn completion does
  // The turn_complete event may arrive before the process has exited, so the exit is awaited
  // separately.
  ASSERT_TRUE(qvtest::eventually([&] { return !runner->is_process_alive(); }));
  // get_runner does not return a runner whose process has ended, although get_runner_runtime found
  // it above.
  EXPECT_FALSE(wm->runners().get_runner("p1", "qa", w)) << "no process between turns";

  codex.set_scenario(turn("s-cx-3", "第二个回答"));
  wm->sessions().send_message_nowait({.activation = request, .message = "第二条"});
  // The event log still holds the event of the first turn, so the wait is for the second one.
  ASSERT_TRUE(events.wait_for("turn_complete", 2));
  auto next = wm->runners().get_runner_runtime("p1", "qa", w);
  ASSERT_TRUE(next);
  // The test still holds the old runner, so a different pointer proves that a new object was made.
  EXPECT_NE(next, runner);
  EXPECT_THAT(args_of(), HasSubstr("\ns-cx-2\n")) << "the next runner resumes the session of the last turn";
}

TEST_F(WindowSessionsTest, AClaudeTurnCutBeforeItsResultIsResumedByTheNextTurn) {
  // The tool names its session as the turn starts; the backend stops before the answer.
  const ojson init = {{"type", "system"}, {"subtype", "init"}, {"session_id", "sess-cut"}, {"model", "claude-sonnet-4-5"},
                      {"permissionMode", "bypassPermissions"}, {"claude_code_version", "2.1.348"}};
  // The first script gives the init line and then hangs, so no result line with a session id is
  // ever sent. The second one is played when the tool is started with a resume argument.
  agent.set_scenario({{"turns", ojson::array({ojson::array({out_step(init), ojson{{"hang", true}}})})},
                      {"on_resume", answering_scenario("sess-cut")}});
  auto w = new_window();
  wm->sessions().send_message_nowait({.activation = act(w), .message = "第一个问题"});
  auto runner = wm->runners().get_runner_runtime("p1", "qa", w);
  ASSERT_TRUE(runner);
  // The id must be known from the init line alone, before any answer. Shutting down earlier would
  // leave nothing to save.
  ASSERT_TRUE(qvtest::eventually([&] { return runner->session_id() == std::optional<std::string>("sess-cut"); }));
  EXPECT_TRUE(runner->is_turn_in_progress());
  runner.reset();
  // Ends the runner in the middle of its turn, and has to store the session id that it knows so
  // far.
  wm->runners().shutdown();
  EXPECT_EQ(record(w)["provider_sessions"]["cl-1"]["session_id"], "sess-cut");

  // After the restart the window's next turn goes on in that session.
  make_manager();
  wm->sessions().send_message_nowait({.activation = act(w), .message = "还在吗？"});
  ASSERT_TRUE(events.wait_for("turn_complete"));
  auto next = wm->runners().get_runner_runtime("p1", "qa", w);
  ASSERT_TRUE(next);
  // The new manager can have this id only from the stored window record.
  EXPECT_EQ(recorded_arg(next, "--resume"), "sess-cut");
}

TEST_F(WindowSessionsTest, AGeminiSessionTheToolRefusesToResumeStartsAgainWithTheWindowsHistory) {
  qvtest::FakeAgent gemini("gemini");
  // Lets the runner load the window's history when it has to begin a new session. The function
  // captures the fixture and reads wm at each call, so it also works after make_manager has
  // replaced the manager.
  make_process_object<RunnerHistoryHooks>(RunnerHistoryHooks{
      .load_conversations = [this](const fs::path& dir, const std::string& module, const std::string& window,
                                   int64_t limit) { return wm->conversations().load_conversations(dir, module, window, 0, limit); }});
  auto w = new_window();
  auto request = act(w);
  request.provider_instance_id = "gm-1";
  // The first turn is cut after the tool named its session (the backend stopped).
  wm->conversations().save_conversation(project(), "qa", w, ojson{{"role", "user"}, {"content", "第一个问题"}});
  gemini.set_scenario({{"steps", ojson::array({out_step({{"type", "init"}, {"session_id", "g-cut"}, {"model", "gemini-2.5-pro"}}),
                                               ojson{{"hang", true}}})}});
  wm->sessions().send_message_nowait({.activation = request, .message = "第一个问题"});
  auto runner = wm->runners().get_runner_runtime("p1", "qa", w);
  ASSERT_TRUE(runner);
  ASSERT_TRUE(qvtest::eventually([&] { return runner->session_id() == std::optional<std::string>("g-cut"); }));
  runner.reset();
  wm->runners().shutdown();
  ASSERT_EQ(record(w)["provider_sessions"]["gm-1"]["session_id"], "g-cut");

  // The tool cannot resume it; the turn runs in a new session that holds the conversation.
  make_manager();
  // The new message is now both in the stored history and in the send below. The prompt of the new
  // session must not repeat it, which is checked at the end.
  wm->conversations().save_conversation(project(), "qa", w, ojson{{"role", "user"}, {"content", "还在吗？"}});
  gemini.set_scenario({{"steps", ojson::array({out_step({{"type", "init"}, {"session_id", "g-new"}, {"model", "gemini-2.5-pro"}}),
                                               out_step({{"type", "message"}, {"role", "assistant"}, {"content", "在的"}}),
                                               out_step({{"type", "result"}, {"status", "success"},
                                                         {"stats", {{"input_tokens", 10}, {"output_tokens", 2}}}})})}});
  // Set after the first turn, so the records under this name come only from the second one: the
  // refused resume and the new start.
  qvtest::EnvGuard every_start{"FAKE_AGENT_RECORD", (gemini.dir() / "start-%p.json").string()};
  wm->sessions().send_message_nowait({.activation = request, .message = "还在吗？"});
  ASSERT_TRUE(events.wait_for("turn_complete"));
  // The streamed text is evaluated only when the check fails, so index 0 is not touched while the
  // list is empty.
  EXPECT_TRUE(events.of_type("error").empty()) << events.of_type("error")[0].data.dump();
  const RunnerEvent done = events.of_type("turn_complete")[0];
  EXPECT_EQ(done.data["text"], "在的");
  EXPECT_EQ(done.data["session_id"], "g-new");
  // Hides the fixture's starts() in the rest of this test.
  std::vector<ojson> starts;
  for (const auto& e : fs::directory_iterator(gemini.dir()))
    if (e.path().filename().string().rfind("start-", 0) == 0) starts.push_back(ojson::parse(qvtest::read_file(e.path())));
  ASSERT_EQ(starts.size(), 2u);
  // A folder is listed in no fixed order. The start that tried to resume has extra arguments for
  // it, so the longer command line is put first.
  std::sort(starts.begin(), starts.end(), [](const ojson& a, const ojson& b) { return a["argv"].size() > b["argv"].size(); });
  auto prompt_of = [](const ojson& start) { return start.value("gemini_prompt", std::string()); };
  EXPECT_EQ(std::count(starts[0]["argv"].begin(), starts[0]["argv"].end(), "g-cut"), 1) << "the refused resume";
  EXPECT_EQ(std::count(starts[1]["argv"].begin(), starts[1]["argv"].end(), "--resume"), 0);
  // A new session knows nothing of the earlier turn, so its prompt has to bring the conversation
  // along.
  EXPECT_THAT(prompt_of(starts[1]), HasSubstr("[Previous Conversation Context]\n用户: 第一个问题"));
  EXPECT_THAT(prompt_of(starts[1]), HasSubstr("还在吗？"));
  // The first and the last occurrence are at the same place only if the text appears once.
  EXPECT_EQ(prompt_of(starts[1]).find("还在吗？"), prompt_of(starts[1]).rfind("还在吗？")) << "the message once";
  wm->sessions().save_runner_session(project(), "qa", w, "g-new", "gm-1");  // what turn completion does
  EXPECT_EQ(record(w)["provider_sessions"]["gm-1"]["session_id"], "g-new");
}

// These calls can wait for processes, which would stall everything else on the event loop, so they
// must throw there before they do anything.
TEST_F(WindowSessionsTest, BlockingOperationsRefuseTheLoopThread) {
  auto w = new_window();
  // A coroutine lambda keeps its captures in the lambda object, not in the coroutine's frame.
  // Naming it here keeps that object alive until block_on has finished.
  auto on_loop = [&]() -> http::Task<void> {
    EXPECT_TRUE(http::on_loop_thread());
    // EXPECT is required in this body: the ASSERT macros contain a plain return, which a coroutine
    // does not allow.
    EXPECT_THROW(wm->sessions().activate_window(act(w)), std::logic_error);
    EXPECT_THROW(wm->sessions().send_message_nowait({.activation = act(w), .message = "x"}), std::logic_error);
    EXPECT_THROW(wm->sessions().deactivate_window("p1", "qa", w), std::logic_error);
    co_return;
  };
  http::block_on(on_loop());
  EXPECT_EQ(starts(), 0u);
  // The window is still in the state it was created with, so the refused calls changed nothing in
  // its record either.
  EXPECT_EQ(record(w)["state"], "inactive");
}

TEST_F(WindowSessionsTest, TheBackendShutdownStopsEveryWindowRunner) {
  // The steps are registered for the whole process, so anything registered earlier is cleared
  // before the built-in list is compared.
  startup_sequence::clear_registered_steps();
  startup_sequence::register_builtin_steps();
  auto names = startup_sequence::shutdown_step_names();
  // The whole order is fixed here, so a step that is added, moved or removed has to be changed in
  // this list too.
  ASSERT_EQ(names, (std::vector<std::string>{"issue_scheduler", "update_service", "memory_extractions", "model_catalogue", "cli_tasks", "builds", "runtime_flow_sessions", "device_watcher", "bridge_chat", "window_runners", "codex_tasks", "agent_trees", "deliberation_sessions", "trace_writer", "tap"}));

  auto w = new_window();
  // The shutdown step acts on the process-wide manager, not on the fixture's wm, so the runner has
  // to be started there. The window made through wm is found because both read the same project
  // folder.
  window_manager().sessions().save_runner_session(project(), "qa", w, "sess-down", "cl-1");
  auto runner = window_manager().sessions().activate_window(act(w));
  const int pid = pid_of(runner);
  runner.reset();
  // The steps are a coroutine, and block_on drives them to their end from this ordinary thread.
  http::block_on(startup_sequence::run_shutdown_steps());
  EXPECT_TRUE(qvtest::process_gone_within(pid, 5s));
  EXPECT_TRUE(window_manager().runners().iter_active_runners().empty());
  auto data = window_manager().store()._load_windows_data(project(), "qa");
  // Inactive rather than closed, because the window has a saved session.
  EXPECT_EQ((*WindowStore::_find_window(data, w))["state"], "inactive");
}

// A stop signal begins the shutdown: the live windows stop, and a request still under way
// starts no agent after them (it would outlive the shutdown's list of windows).
TEST_F(WindowSessionsTest, OnceTheShutdownBeganNoAgentStarts) {
  auto live = new_window();
  auto late = new_window();
  const int pid = pid_of(window_manager().sessions().activate_window(act(live)));
  // Waits until the first process has recorded itself, so the final count of one cannot be reached
  // by a late record of it hiding a second start.
  ASSERT_TRUE(qvtest::eventually([&] { return starts() == 1; }));
  // Only closes the door to new runners; the live one is stopped by shutdown() below. The refused
  // activation falls between these two calls.
  window_manager().runners().begin_shutdown();
  EXPECT_THROW(window_manager().sessions().activate_window(act(late)), std::runtime_error);
  window_manager().runners().shutdown();
  EXPECT_TRUE(qvtest::process_gone_within(pid, 5s));
  std::this_thread::sleep_for(100ms);  // a start would have recorded itself by now
  EXPECT_EQ(starts(), 1u);
  EXPECT_TRUE(window_manager().runners().iter_active_runners().empty());
  // Closed, as no session was saved for this window. The fixture's manager reads the record that
  // the process-wide one wrote.
  EXPECT_EQ(record(live)["state"], "closed");
}

TEST_F(WindowSessionsTest, SavedSessionsAndResumeFlags) {
  auto w = new_window();
  EXPECT_FALSE(wm->sessions().has_native_resume_context(project(), "qa", w, "cl-1"));
  // A window that has not saved a session yet has no instance of its own.
  EXPECT_EQ(wm->sessions().get_window_provider_instance_id(project(), "qa", w), std::nullopt);
  wm->sessions().save_runner_session(project(), "qa", w, "s-cx", "cx-1", "plan");
  auto r = record(w);
  // One save fills two entries, one under the provider type and one under the instance. The type's
  // entry is what lets another instance of the same type resume the session.
  EXPECT_EQ(r["provider_sessions"]["codex"], r["provider_sessions"]["cx-1"]);
  EXPECT_EQ(r["last_permission_mode"], "plan");
  EXPECT_EQ(r["last_provider_instance_id"], "cx-1");
  EXPECT_TRUE(wm->sessions().has_native_resume_context(project(), "qa", w, "cx-1"));
  // The saved session is a Codex one and gives a Claude instance nothing to resume.
  EXPECT_FALSE(wm->sessions().has_native_resume_context(project(), "qa", w, "cl-1"));
  EXPECT_EQ(wm->sessions().get_window_provider_instance_id(project(), "qa", w), "cx-1");
  wm->sessions().clear_window_session(project(), "qa", w, "cx-1");
  r = record(w);
  // Clearing removes the keys rather than blanking them.
  for (const char* key : {"session_id", "provider_sessions", "last_permission_mode"}) EXPECT_FALSE(r.contains(key)) << key;
  EXPECT_FALSE(wm->sessions().has_native_resume_context(project(), "qa", w, "cx-1"));

  EXPECT_EQ(wm->sessions().get_context_resume_state(project(), "qa", w),
            (ojson{{"pending", false}, {"reason", ""}, {"preference", ""}}));
  wm->sessions().mark_context_resume_pending(project(), "qa", w);
  // Interrupted is the reason used when the caller gives none.
  EXPECT_EQ(wm->sessions().get_context_resume_state(project(), "qa", w)["reason"], "interrupted");
  wm->sessions().clear_context_resume_pending(project(), "qa", w);
  EXPECT_EQ(wm->sessions().get_context_resume_state(project(), "qa", w)["pending"], false);
  // The rows build on each other, so their order matters: bogus expects the compact_resume left by
  // the row before it. full_resume is stored as native_resume, while ask and fresh_start clear the
  // preference.
  const std::pair<const char*, const char*> preferences[] = {{"full_resume", "native_resume"},
                                                             {"compact_resume", "compact_resume"},
                                                             {"bogus", "compact_resume"},  // ignored
                                                             {"ask", ""},
                                                             {"visible_history_resume", "visible_history_resume"},
                                                             {"fresh_start", ""}};
  for (const auto& [given, stored] : preferences) {
    wm->sessions().set_resume_context_preference(project(), "qa", w, given);
    EXPECT_EQ(wm->sessions().get_context_resume_state(project(), "qa", w)["preference"], stored) << given;
  }
  // An unknown window gives an empty object, which a caller can tell from the filled default of a
  // known one.
  EXPECT_EQ(wm->sessions().get_context_resume_state(project(), "qa", "win_nope"), ojson::object());
}

TEST_F(WindowSessionsTest, CancelAndAFreshStartSend) {
  // The turn runs until the runner interrupts it.
  agent.set_scenario(ojson{
      {"turns", ojson::array({ojson::array(
                    {ojson{{"await", "interrupt"}},
                     out_step(qvtest::result_line({{"subtype", "error_during_execution"}, {"result", ""},
                                                   {"session_id", "sess-cancel"}}))})})}});
  auto w = new_window();
  wm->sessions().send_message_nowait({.activation = act(w), .message = "很长的任务"});
  auto first = wm->runners().get_runner("p1", "qa", w);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->is_turn_in_progress());
  const auto cancel_started = std::chrono::steady_clock::now();
  // Returns once the turn has ended, so the state can be checked directly afterwards without
  // polling.
  wm->sessions().cancel_message("p1", "qa", w);
  EXPECT_LT(std::chrono::steady_clock::now() - cancel_started, 5s) << "the turn ended on the interrupt";
  EXPECT_FALSE(first->is_turn_in_progress());
  EXPECT_TRUE(first->is_process_alive()) << "a cancel keeps the process";
  // The cancelled turn leaves a resume question behind for the window, with its own reason.
  EXPECT_EQ(wm->sessions().get_context_resume_state(project(), "qa", w)["reason"], "cancelled");

  // Read by the next process, since the script of the cancelled turn would make it wait for an
  // interrupt.
  agent.set_scenario(answering_scenario());
  const int first_pid = pid_of(first);
  auto request = act(w);
  request.resume_mode = "fresh_start";
  wm->sessions().send_message_nowait({.activation = request, .message = "从头开始"});
  auto second = wm->runners().get_runner("p1", "qa", w);
  ASSERT_TRUE(second);
  // A fresh start may not reuse the live process, which still holds the old conversation, even
  // though the cancel left it running.
  EXPECT_NE(second, first);
  EXPECT_TRUE(qvtest::process_gone_within(first_pid, 5s));
  EXPECT_EQ(recorded_arg(second, "--resume"), "");
  auto s = record(w)["context_state"];
  EXPECT_EQ(s["branches"][s["current_branch_id"].get<std::string>()]["mode"], "fresh_start");
}

TEST_F(WindowSessionsTest, DiagnosticSnapshotOfEveryWindow) {
  auto live = new_window();
  auto idle = new_window();
  // This window has a session but no runner, so the snapshot has to take it from the stored record
  // and not from the registry.
  wm->sessions().save_runner_session(project(), "qa", idle, "sess-idle", "cl-1");
  auto runner = wm->sessions().activate_window(act(live));
  // The walk of the temporary folder is bounded; the machine's own temporary folder may hold
  // more entries than that before it reaches this test's project.
  qvtest::EnvGuard own_temp("TMPDIR", tmp.path().string());
  auto snapshot = wm->runners().snapshot_windows();
  std::map<std::string, ojson> mine;
  // The snapshot may contain windows of other projects, so only those of this test are kept.
  for (const auto& r : snapshot)
    if (r["project_dir"] == project().string()) mine[r["window_id"].get<std::string>()] = r;
  ASSERT_EQ(mine.size(), 2u) << snapshot.dump();
  EXPECT_EQ(mine[live]["module"], "qa");
  EXPECT_EQ(mine[live]["state"], "active");
  // A live window reports the pid of its current process.
  EXPECT_EQ(mine[live]["last_runner_pid"], pid_of(runner));
  EXPECT_EQ(mine[idle]["session_id"], "sess-idle");
  EXPECT_EQ(mine[idle]["state"], "inactive");
  // Checks the names and the order of the fields, which an ordered_json object keeps as inserted.
  std::vector<std::string> keys;
  for (auto it = mine[idle].begin(); it != mine[idle].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"project_dir", "module", "window_id", "title", "state", "is_active",
                                            "session_id", "last_runner_pid", "last_active_at", "updated_at",
                                            "suspend_reason", "last_error"}));
}

// A runner whose stop lasts until the test lets it end; nothing else of it blocks.
class SlowStopRunner : public qvtest::ToolessRunner {
 public:
  SlowStopRunner(const fs::path& dir, std::optional<std::string> instance, std::shared_future<void> stop_ends,
                 std::atomic<int>* stops_started)
      : ToolessRunner(dir, "qa_interactive", std::move(instance)),
        stop_ends_(std::move(stop_ends)),
        stops_started_(stops_started) {}
  std::optional<std::string> stop_interactive() override {
    // Counted before the wait, so the test can see that the stop has begun while it is still held
    // up. The runner counts as alive until the stop ends.
    stops_started_->fetch_add(1);
    stop_ends_.wait();
    alive = false;
    return std::nullopt;
  }

 private:
  std::shared_future<void> stop_ends_;
  std::atomic<int>* stops_started_;
};

TEST_F(WindowSessionsTest, ASlowStopDoesNotHoldUpOtherWindows) {
  std::atomic<int> stops_started{0};
  std::promise<void> end_stop;
  std::shared_future<void> stop_ends = end_stop.get_future().share();
  // The factory replaces the real runners, so no process is started here and the length of a stop
  // is entirely in the test's hands.
  make_manager(WindowManagerOptions{
      .runner_factory = [&](const fs::path& dir, const std::optional<std::string>& instance, RunnerEventCallback,
                            StopCallback, std::shared_ptr<RunState>, const std::string&) {
        return std::make_unique<SlowStopRunner>(dir, instance, stop_ends, &stops_started);
      }});
  auto slow = new_window();
  auto other = new_window();
  wm->sessions().activate_window(act(slow));
  auto other_runner = wm->sessions().activate_window(act(other));

  // A fresh start of the slow window stops its live runner first; the stop lasts until the
  // other window's calls below are answered.
  auto restart = std::async(std::launch::async, [&] {
    auto request = act(slow);
    request.resume_mode = "fresh_start";
    return wm->sessions().activate_window(request);
  });
  // From here on the stop is under way, so the calls below really run beside it.
  EXPECT_TRUE(qvtest::eventually([&] { return stops_started.load() == 1; }));
  // Run in a thread of their own, so that a blocked call shows up as a failed wait and not as a
  // test that hangs.
  auto calls = std::async(std::launch::async, [&] {
    auto found = wm->runners().get_runner("p1", "qa", other, project());
    auto again = wm->sessions().activate_window(act(other));
    auto listed = wm->store().list_windows(project(), "qa");
    return std::make_tuple(found, again, listed["windows"].size());
  });
  // Long enough for a slow machine. The calls normally finish at once, so the full minute passes
  // only on failure.
  const bool answered = calls.wait_for(60s) == std::future_status::ready;
  // Not an ASSERT: returning here would leave the stop waiting, and the destructors of the async
  // futures would then wait for it without end.
  EXPECT_TRUE(answered) << "the other window waited for the stop";
  // Shows that the answers came during the stop; had it already ended, the test would prove
  // nothing.
  EXPECT_EQ(restart.wait_for(0s), std::future_status::timeout) << "the stop ended early";
  // Has to come before both get() calls, since the restart cannot finish until the stop is
  // released.
  end_stop.set_value();
  auto [found, again, listed] = calls.get();
  EXPECT_EQ(found, other_runner);
  EXPECT_EQ(again, other_runner);
  EXPECT_EQ(listed, 2u);
  auto restarted = restart.get();
  // After the old runner has stopped, the held-up activation goes on and gives the slow window a
  // live runner again.
  EXPECT_TRUE(restarted->is_process_alive());
}

}  // namespace
}  // namespace quorvanel
