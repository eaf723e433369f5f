// The runtime installer against real shell commands: the sudo road (a fake `sudo` on the PATH
// that prints its prompt, reads a line and runs the rest), prompts and input, cancel of the
// whole group, the output-silence limit, the automatic and guided paths with their messages,
// and the output, prompt and sudo text helpers.
#include "backend/runtime/runtime_installer.h"

#include <signal.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "backend/runtime/runtime_env.h"
#include "tests/support/test_support.h"

namespace quorvanel::runtime_install {
namespace {

using ojson = nlohmann::ordered_json;
using qvtest::TempDir;
using qvtest::write_script;

// A sudo that knows -S (print the -p prompt, read a line, compare it with the password),
// -v (validate only) and -n (never ask: fails unless validated before); it logs its arguments.
void write_fake_sudo(const std::filesystem::path& dir) {
  // Prompt and replies go to stderr with no line break after the prompt, so the installer must
  // spot it in an unfinished line. "checking $pw" deliberately leaks what was typed, giving the
  // masking something to hide. The `validated` file stands for sudo's remembered login: a -S run
  // with the right password creates it, and a later -n run fails unless it exists. The option loop
  // stops at the first word that is not an option, so `-n sh -c X` ends in `exec sh -c X`.
  write_script(dir / "sudo",
               "printf '%s ' \"$@\" >> \"$FAKE_SUDO_DIR/argv\"; echo >> \"$FAKE_SUDO_DIR/argv\"\n"
               "prompt='Password:'; read_pw=0; validate=0; nonint=0\n"
               "while [ $# -gt 0 ]; do case \"$1\" in -S) read_pw=1;; -p) shift; prompt=\"$1\";; -v) validate=1;;\n"
               "  -n) nonint=1;; -*) ;; *) break;; esac; shift; done\n"
               "if [ $read_pw = 1 ]; then printf '%s' \"$prompt\" >&2; IFS= read -r pw\n"
               "  echo \"checking $pw\" >&2\n"
               "  [ \"$pw\" = \"$FAKE_SUDO_PASSWORD\" ] || { echo 'Sorry, try again.' >&2; exit 1; }\n"
               "  touch \"$FAKE_SUDO_DIR/validated\"; fi\n"
               "if [ $nonint = 1 ] && [ ! -f \"$FAKE_SUDO_DIR/validated\" ]; then echo 'sudo: a password is required' >&2; exit 1; fi\n"
               "[ $validate = 1 ] && exit 0\n"
               "exec \"$@\"\n");
}

// Collects the events of an installer; waits for one of a kind.
class EventLog {
 public:
  // The returned callback holds a bare `this`, so the log has to outlive the installer that was
  // given it. The tests declare the fixture before the installer for this reason. Events can
  // arrive on the thread that runs the install while the test reads, hence the lock.
  InstallEventCallback callback() {
    return [this](ojson event) {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
      cv_.notify_all();
    };
  }
  // The predicate scans the whole log from its start, so an event that came before the call counts
  // as well and cannot be missed. False means the limit passed without one.
  bool wait_for(const std::string& kind, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] {
      for (const auto& e : events_)
        if (e["data"]["kind"] == kind) return true;
      return false;
    });
  }
  // Returns copies of the `data` objects in order of arrival; an empty status takes every status.
  // The status key is read only when one was asked for, because a const lookup of a missing key is
  // not allowed in this JSON library and some kinds may not carry it.
  std::vector<ojson> of(const std::string& kind, const std::string& status = "") {
    std::lock_guard lock(mutex_);
    std::vector<ojson> out;
    for (const auto& e : events_)
      if (e["data"]["kind"] == kind && (status.empty() || e["data"]["status"] == status)) out.push_back(e["data"]);
    return out;
  }
  // Covers complete events and not just their `data`, so a search for a password in this text
  // looks at every field that was sent out.
  std::string dump() {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& e : events_) out += e.dump() + "\n";
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<ojson> events_;
};

InstallStep sh_step(std::string description, std::string command, std::optional<std::string> check = std::nullopt) {
  return rows::step(std::move(description), std::move(command), std::move(check));
}

// Steps are filed under "linux" alone, so the tests must install for that platform. The default
// post check `true` passes at once, which leaves the outcome to the steps; tests of a failed
// verification pass "false".
InstallPlan sh_plan(std::string id, std::vector<InstallStep> steps, std::string mode = "auto",
                    std::string post_check = "true") {
  InstallPlan p;
  p.dependency_id = id;
  p.label = "Tool " + id;
  p.install_mode = std::move(mode);
  p.steps["linux"] = std::move(steps);
  p.post_install_check = std::move(post_check);
  return p;
}

// Member order matters: `bin` is built from `dir`, and `dir` is destroyed last. The options point
// into `events`, so a fixture has to stay alive and in place as long as an installer made from it.
struct Fixture {
  TempDir dir;
  std::filesystem::path bin = dir / "bin";
  EventLog events;
  std::shared_ptr<InstallCancelEvent> cancel = std::make_shared<InstallCancelEvent>();

  // The fake sudo appends to `argv` inside this directory on every run and does not create the
  // directory itself, so it must exist before the first step.
  Fixture() {
    write_fake_sudo(bin);
    std::filesystem::create_directories(dir / "sudo");
  }
  RuntimeInstallerOptions options(bool allow_sudo = true) {
    Environment env = current_environment();
    // Putting `bin` first makes a plain `sudo` resolve to the fake, while the rest of the PATH
    // still supplies sh, cat, sleep and touch.
    env["PATH"] = bin.string() + ":" + env["PATH"];
    env["FAKE_SUDO_DIR"] = (dir / "sudo").string();
    env["FAKE_SUDO_PASSWORD"] = "s3cret pw";
    env["OUT"] = dir.path().string();
    return {.on_event = events.callback(),
            .cancel = cancel,
            .env_dependency_ids = {},
            .allow_sudo = allow_sudo,
            .python_env = dir / "venv",
            .base_python = "python3",
            .base_env = env,
            .check_limit = std::chrono::milliseconds(10000),
            .kill_grace = std::chrono::milliseconds(1000)};
  }
};

TEST(RuntimeInstaller, SudoPasswordGoesToSudoAloneAndIsMasked) {
  Fixture f;
  // `cat` copies everything left on its standard input into a file. A password line passed on to
  // the command would show up there, and an input left open would keep `cat` from ending.
  InstallStep step = rows::sudo_step("装工具", "sudo sh -c 'cat > \"$OUT/stdin-seen\"; echo installed'", std::nullopt);
  InstallPlan plan = sh_plan("tool", {step});
  RuntimeInstaller installer(f.options());
  // install() blocks until the plan is over, so it runs on a second thread while this one waits
  // for the prompt and answers it. The tests below that type input or cancel use the same
  // arrangement.
  auto result = std::async(std::launch::async, [&] { return installer.install(plan, "linux"); });
  ASSERT_TRUE(f.events.wait_for("stdin_request"));
  auto requests = f.events.of("stdin_request");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["prompt"], "[sudo] password:");
  // The prompt is reported right after the command started.
  ASSERT_EQ(f.events.of("install_command", "command-started").size(), 1u);
  EXPECT_TRUE(installer.send_stdin("s3cret pw"));
  EXPECT_FALSE(installer.send_stdin("again"));  // no prompt pending any more
  InstallResult r = result.get();
  EXPECT_TRUE(r.success) << r.message << "\n" << f.events.dump();
  EXPECT_EQ(r.message, "Tool tool 安装完成");

  const std::string all = f.events.dump();
  EXPECT_EQ(all.find("s3cret"), std::string::npos) << all;
  // The fake printed "checking s3cret pw"; the whole password, with the space in it, becomes one
  // run of six asterisks.
  EXPECT_NE(all.find("checking ******"), std::string::npos);  // sudo's own echo, masked
  EXPECT_NE(all.find("installed"), std::string::npos);
  EXPECT_EQ(qvtest::read_file(f.dir / "stdin-seen"), "");  // the command read no password
  const std::string argv = qvtest::read_file(f.dir / "sudo/argv");
  EXPECT_EQ(argv.find("s3cret"), std::string::npos);
  // The log shows the step's own command arriving with -n, so it relied on the earlier validation
  // and could not ask a second time.
  EXPECT_NE(argv.find("-n sh -c"), std::string::npos) << argv;
  // The started event reports the command as rewritten, with the added -n, and not the text of the
  // plan.
  const std::string run = f.events.of("install_command", "command-started")[0]["command"];
  EXPECT_NE(run.find("sudo -n sh -c"), std::string::npos) << run;
}

TEST(RuntimeInstaller, WrongPasswordFailsTheStep) {
  Fixture f;
  InstallPlan plan = sh_plan("tool", {rows::sudo_step("装工具", "sudo true", std::nullopt)});
  RuntimeInstaller installer(f.options());
  auto result = std::async(std::launch::async, [&] { return installer.install(plan, "linux"); });
  ASSERT_TRUE(f.events.wait_for("stdin_request"));
  // The fake exits with 1 before it creates `validated`, so the password is refused and the step
  // cannot go ahead.
  EXPECT_TRUE(installer.send_stdin("wrong"));
  InstallResult r = result.get();
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.fallback_mode, "guided");
  // rfind with position 0 can match only at the very start, which makes this a prefix test; more
  // advice may follow the part compared here.
  EXPECT_EQ(r.message.rfind("Tool tool 安装失败 (步骤 1/1: 装工具)。建议: 确认当前用户有 sudo 权限", 0), 0u) << r.message;
  // The fake echoes "checking wrong", so a rejected password has to be masked just like an
  // accepted one.
  EXPECT_EQ(f.events.dump().find("wrong"), std::string::npos);
}

TEST(RuntimeInstaller, WithoutSudoInputSudoStepsAreGuidance) {
  Fixture f;
  // The check is `false`, so the step counts as not yet installed and cannot be skipped. What
  // stops it is the missing permission to use sudo, and its page then becomes the fallback
  // address.
  InstallStep step = rows::with_page(rows::sudo_step("装工具", "sudo true", "false"), "https://manual.example/");
  RuntimeInstaller installer(f.options(false));
  InstallResult r = installer.install(sh_plan("tool", {step}), "linux");
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.message, "步骤 1/1 需要用户操作: 装工具");
  EXPECT_EQ(r.fallback_url, "https://manual.example/");
  // Both this and the absent argv file matter: nothing was announced as started, and sudo was not
  // run behind the scenes either.
  EXPECT_TRUE(f.events.of("install_command").empty());
  EXPECT_FALSE(std::filesystem::exists(f.dir / "sudo/argv"));
}

TEST(RuntimeInstaller, PromptWithoutLineBreakIsAnsweredFromInput) {
  Fixture f;
  InstallPlan plan = sh_plan(
      "lic", {sh_step("接受许可", "printf 'Do you accept the terms of 许可证? [y/N] '; read a; echo \"answer=$a 完成\"")});
  RuntimeInstaller installer(f.options());
  auto result = std::async(std::launch::async, [&] { return installer.install(plan, "linux"); });
  ASSERT_TRUE(f.events.wait_for("stdin_request"));
  // The request carries only the part of the line that was recognised as a question, while the
  // output event further down holds the full line, including its multi-byte characters.
  EXPECT_EQ(f.events.of("stdin_request")[0]["prompt"], "Do you accept");
  EXPECT_TRUE(installer.send_stdin("y"));
  EXPECT_TRUE(result.get().success);
  auto output = f.events.of("install_command", "command-output");
  ASSERT_FALSE(output.empty());
  // The answer continues the line of its question.
  EXPECT_EQ(output.back()["stdout"], "Do you accept the terms of 许可证? [y/N] answer=y 完成");
  EXPECT_EQ(f.events.of("install_command", "command-finished")[0]["stdout"],
            "Do you accept the terms of 许可证? [y/N] answer=y 完成");
  EXPECT_FALSE(installer.send_stdin("late"));  // nothing runs
}

// What is typed at a prompt asking for a secret is masked, white space runs and all.
TEST(RuntimeInstaller, PassphraseInputIsMasked) {
  Fixture f;
  InstallPlan plan =
      sh_plan("key", {sh_step("导入密钥", "printf 'Enter passphrase: '; IFS= read -r p; echo \"got [$p]\"; echo \"again $p\"")});
  RuntimeInstaller installer(f.options());
  auto result = std::async(std::launch::async, [&] { return installer.install(plan, "linux"); });
  ASSERT_TRUE(f.events.wait_for("stdin_request"));
  EXPECT_EQ(f.events.of("stdin_request")[0]["prompt"], "Enter passphrase:");
  // `IFS= read -r` keeps the double space and the tab, but output lines have their white space
  // runs collapsed, which would turn this into "my long secret". Masking must therefore catch the
  // secret whichever form its white space has.
  EXPECT_TRUE(installer.send_stdin("my  long\tsecret"));
  EXPECT_TRUE(result.get().success);
  auto out = f.events.of("install_command", "command-output");
  // Two events are expected: the answer completes the prompt's line, giving the first, and the
  // second echo gives the other.
  ASSERT_EQ(out.size(), 2u) << f.events.dump();
  EXPECT_EQ(out[0]["stdout"], "Enter passphrase: got [******]");
  EXPECT_EQ(out[1]["stdout"], "again ******");
  EXPECT_EQ(f.events.dump().find("secret"), std::string::npos);
}

TEST(RuntimeInstaller, CancelEndsTheWholeGroup) {
  Fixture f;
  // The shell starts `sleep` in the background and waits for it, so ending the shell alone would
  // leave the sleep running. Its pid is written before "started" is printed, so seeing that output
  // means the file is ready.
  InstallPlan plan = sh_plan("slow", {sh_step("慢", "sleep 60 & echo $! > \"$OUT/child\"; echo started; wait")});
  RuntimeInstaller installer(f.options());
  auto result = std::async(std::launch::async, [&] { return installer.install(plan, "linux"); });
  ASSERT_TRUE(f.events.wait_for("install_command"));
  // The event waited for above may be just the start of the command. This loop polls for up to 4 s
  // until output has arrived, which also guarantees the child's pid file.
  for (int i = 0; i < 200 && f.events.of("install_command", "command-output").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const int shell = installer.current_pid();
  EXPECT_GT(shell, 0);
  // The flag is set before the process is ended, so the cancel is already on record when the
  // installing thread sees its command die. The install must then end in InstallCancelledError and
  // not in an ordinary failed result.
  f.cancel->set();
  installer.cancel_current_process();
  EXPECT_THROW(result.get(), InstallCancelledError);
  const int child = std::stoi(qvtest::read_file(f.dir / "child"));
  // Gone, or ended and waiting for init to reap it.
  auto gone = [](int pid) {
    // The end of a process is not instant after the signal, so each pid gets 100 polls of 20 ms,
    // about 2 s.
    for (int i = 0; i < 100; ++i) {
      auto stat = read_process_stat(pid);
      if (!stat || stat->ended()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  EXPECT_TRUE(gone(child));
  EXPECT_TRUE(gone(shell));
  EXPECT_EQ(installer.current_pid(), 0);
  // A cancelled installer refuses the next check at once.
  EXPECT_THROW(installer.check_installed("true"), InstallCancelledError);
}

TEST(RuntimeInstaller, OutputSilenceLimitStopsACommand) {
  Fixture f;
  InstallPlan plan = sh_plan("quiet", {sh_step("静默", "echo begin; sleep 60")});
  // One second of silence is enough to stop the command. It prints "begin" and then nothing, so
  // the test ends long before the 60 s sleep would, and the text printed so far is kept in the
  // timeout event.
  plan.output_silence_limit_sec = 1;
  RuntimeInstaller installer(f.options());
  InstallResult r = installer.install(plan, "linux");
  EXPECT_FALSE(r.success);
  auto timeouts = f.events.of("install_command", "command-timeout");
  ASSERT_EQ(timeouts.size(), 1u);
  EXPECT_EQ(timeouts[0]["message"], "命令执行超时 (1s)");
  EXPECT_EQ(timeouts[0]["stdout"], "begin");
  EXPECT_NE(r.message.find("错误详情: 命令执行超时 (1s)"), std::string::npos);

  // The defaults: 300 s of silence and a hard limit that grows with the download size.
  struct Case {
    const char* size;
    int hard;
  };
  // The hard limit rises from 1800 s for 20 MB to 7200 s for 1.5 GB and 21600 s for 50 GB; a plan
  // without an estimate gets the same 1800 s as a small one. The silence limit does not depend on
  // size.
  for (const Case& c : {Case{"~20MB", 1800}, Case{"~1.5GB", 7200}, Case{"~50GB", 21600}, Case{"", 1800}}) {
    InstallPlan p;
    p.estimated_size = *c.size ? std::optional<std::string>(c.size) : std::nullopt;
    EXPECT_EQ(install_limits(p).hard_sec, c.hard) << c.size;
    EXPECT_EQ(install_limits(p).output_silence_sec, 300);
  }
}

TEST(RuntimeInstaller, AutomaticPathMessages) {
  const std::string long_error(210, 'e');
  struct Case {
    const char* name;
    InstallPlan plan;
    bool success;
    std::string message;
    std::vector<std::string> progress;  // the install_progress statuses in order
  };
  // Both commands would fail if they ran. Success with two "skipped" statuses shows that a passing
  // check replaces the command.
  InstallPlan present = sh_plan("present", {sh_step("a", "false", "true"), sh_step("b", "false", "true")});
  // The first step fails but lets the plan go on, the second succeeds, and then the post check
  // fails. The message has to bring back the first step's output, since the verification itself
  // has nothing to explain.
  InstallPlan remembered = sh_plan("first", {rows::continuing(sh_step("a", "echo 'first failure text'; false")),
                                             sh_step("b", "true")},
                                   "auto", "false");
  remembered.notes = "看说明";
  // The interactive step ends the plan before it reports any progress, so only the first step's
  // "running" and "done" are expected although the message speaks of step 2/2.
  InstallPlan interactive = sh_plan("ui", {sh_step("a", "true"), rows::interactive(sh_step("打开安装器", "true"))});
  // The error text is over 210 characters long, and the expected message gives the advice and the
  // page without quoting it.
  InstallPlan long_fail = sh_plan("long", {rows::with_page(sh_step("apt 步骤", "echo apt " + long_error + "; false"), "https://p/")});
  InstallPlan none = sh_plan("none", {});
  // sh_plan has stored an empty list under "linux"; clearing the map removes the platform
  // altogether.
  none.steps.clear();
  std::vector<Case> cases = {
      {"every check passes", present, true, "Tool present 安装完成", {"skipped", "skipped"}},
      {"first failure remembered", remembered, false,
       "Tool first 安装后验证未通过（验证失败）。建议: 之前步骤报错: first failure text; 尝试重新运行安装; 检查网络连接是否正常; 看说明",
       {"running", "failed", "running", "done"}},
      {"interactive step", interactive, false, "步骤 2/2 需要用户操作: 打开安装器", {"running", "done"}},
      {"long error left out", long_fail, false,
       "Tool long 安装失败 (步骤 1/1: apt 步骤)。建议: 确认 apt 源可用 (运行 sudo apt update); 手动安装参考: https://p/",
       {"running", "failed"}},
      {"no steps", none, false, "当前平台 linux 无可用安装步骤", {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case starts with an empty event log, so the statuses compared below
    // belong to this plan only.
    Fixture f;
    RuntimeInstaller installer(f.options());
    InstallResult r = installer.install(c.plan, "linux");
    EXPECT_EQ(r.success, c.success);
    EXPECT_EQ(r.message, c.message);
    if (!c.success) {
      EXPECT_EQ(r.fallback_mode, "guided");
    }
    std::vector<std::string> statuses;
    for (const auto& e : f.events.of("install_progress")) statuses.push_back(e["status"]);
    EXPECT_EQ(statuses, c.progress);
  }
}

TEST(RuntimeInstaller, GuidedPlanStopsAtTheInteractiveStep) {
  Fixture f;
  // The step before the interactive one is run and leaves `ran`. Both the interactive step and the
  // one after it would create `never`, so that single file proves that neither was run.
  InstallPlan plan = sh_plan("gui",
                             {sh_step("准备", "echo ran > \"$OUT/ran\""),
                              rows::interactive(rows::with_page(sh_step("打开图形安装器", "touch \"$OUT/never\""),
                                                                "https://vendor.example/get")),
                              sh_step("之后", "touch \"$OUT/never\"")},
                             "guided", "false");
  plan.notes = "需要在图形界面完成安装";
  RuntimeInstaller installer(f.options());
  InstallResult r = installer.install(plan, "linux");
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.message, "Tool gui 需要手动安装（需要在图形界面完成安装）");
  EXPECT_EQ(r.fallback_url, "https://vendor.example/get");
  EXPECT_EQ(r.fallback_mode, "guided");
  EXPECT_TRUE(std::filesystem::exists(f.dir / "ran"));
  EXPECT_FALSE(std::filesystem::exists(f.dir / "never"));

  // Without any page, the first address of the notes, without its trailing punctuation.
  InstallPlan bare = sh_plan("bare", {}, "manual");
  // The address is followed directly by a full-width stop, which must not become part of it. The
  // plan has no steps, and the result keeps the plan's own mode "manual" where the earlier one
  // gave "guided".
  bare.notes = "请从 https://dl.example/tool。 下载";
  InstallResult g = installer.install(bare, "linux");
  EXPECT_EQ(g.fallback_url, "https://dl.example/tool");
  EXPECT_EQ(g.fallback_mode, "manual");
}

TEST(RuntimeInstaller, PythonPlaceholderUsesItsOwnEnvironment) {
  Fixture f;
  // A stand-in interpreter: `-m venv DIR` makes DIR/bin/python, which prints its arguments.
  write_script(f.bin / "fakepython",
               "[ \"$1\" = -m ] && [ \"$2\" = venv ] || exit 2\n"
               "mkdir -p \"$3/bin\" && printf '#!/bin/sh\\necho \"py $*\"\\n' > \"$3/bin/python\" && chmod +x \"$3/bin/python\"\n");
  RuntimeInstallerOptions options = f.options();
  // A bare name, found through the fixture's PATH, where `bin` comes first.
  options.base_python = "fakepython";
  RuntimeInstaller installer(options);
  // A check on {python} before the environment exists answers false and does not throw.
  EXPECT_FALSE(installer.check_installed("{python} -c 'import serial'"));  // no environment yet
  InstallPlan plan = sh_plan("pip", {sh_step("pip", "{python} -m pip install pyserial")}, "auto", "{python} -c 'import serial'");
  EXPECT_TRUE(installer.install(plan, "linux").success);
  auto out = f.events.of("install_command", "command-output");
  // The post check prints a line too ("py -c import serial"), so a count of one shows that output
  // of checks is not reported as command output.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["stdout"], "py -m pip install pyserial");
  EXPECT_TRUE(std::filesystem::exists(f.dir / "venv/bin/python"));
}

TEST(RuntimeInstaller, TextHelpers) {
  struct Line {
    const char* in;
    std::vector<std::string> out;
  };
  // A bracketed bar is dropped and the text around it kept; a line that was nothing but a bar
  // disappears. Carriage return and line feed both end a line, empty lines are left out, and white
  // space runs shrink to one space.
  const Line lines[] = {
      {"[=====     ] 45%", {"45%"}},
      {"[==========]", {}},
      {"a\r\rb\n\nc", {"a", "b", "c"}},
      {"  x    y\t\tz  ", {"x y z"}},
      {"下载中 [ === ]  10%\r下载中 [=====] 100%", {"下载中 10%", "下载中 100%"}},
  };
  for (const auto& l : lines) EXPECT_EQ(normalise_output_lines(l.in), l.out) << l.in;

  struct Prompt {
    const char* in;
    const char* prompt;  // nullptr: none
  };
  // "Enter passphrase" without a colon is no prompt, while "请输入" and "Do you accept" are enough by
  // themselves. The full-width colon counts like the plain one, and white space at the end is cut.
  const Prompt prompts[] = {
      {"Password:", "Password:"},           {"Enter passphrase", nullptr},     {"请输入", "请输入"},
      {"密码 password：", "密码 password："}, {"Continue? [y/n] ", "Continue? [y/n]"}, {"downloading", nullptr},
      {"   ", nullptr},                     {"Do you accept", "Do you accept"},
  };
  for (const auto& p : prompts) {
    auto got = detect_prompt(p.in);
    if (p.prompt == nullptr) {
      EXPECT_FALSE(got) << p.in;
    } else {
      // A missed prompt is compared as "-", so it shows up as a failed expectation and an empty
      // optional is not read.
      EXPECT_EQ(got.value_or("-"), p.prompt);
    }
  }

  struct Rewrite {
    const char* in;
    const char* out;
  };
  // Only `sudo` as a separate word gets -n; a longer name or a path that ends in it stays as it
  // is. Calls that already have -S or -n are not changed, nor is a last `sudo` with nothing after
  // it.
  const Rewrite rewrites[] = {
      {"sudo apt-get update && sudo apt-get install -y x", "sudo -n apt-get update && sudo -n apt-get install -y x"},
      {"pseudo x; /usr/bin/sudo x; my-sudo x", "pseudo x; /usr/bin/sudo x; my-sudo x"},
      {"sudo -S x; sudo -n y; sudo", "sudo -S x; sudo -n y; sudo"},
      {"yes | sudo tee", "yes | sudo -n tee"},
  };
  for (const auto& r : rewrites) EXPECT_EQ(rewrite_sudo_noninteractive(r.in), r.out);
  EXPECT_TRUE(RuntimeInstaller::is_command_available("sh"));
  EXPECT_FALSE(RuntimeInstaller::is_command_available("no-such-program-here"));
}

}  // namespace
}  // namespace quorvanel::runtime_install
