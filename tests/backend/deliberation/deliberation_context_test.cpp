// The project context of a deliberation over real git repositories (and a stand-in git that
// records its arguments), and the bounding of the main-window context.
#include "backend/deliberation/deliberation_context.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/chat/window_manager.h"
#include "backend/utils/child_process.h"
#include "backend/utils/utf8.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// The identity is passed on the command line so that commits work on a machine without a git
// configuration. The function returns void because a fatal assertion needs that; a failure leaves
// this helper, not the calling test.
void git(const fs::path& repo, std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-C", repo.string(), "-c", "user.email=t@example.com", "-c", "user.name=T"});
  auto r = run_command(args, {.timeout = std::chrono::seconds(30)});
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
}

class ProjectContext : public ::testing::Test {
 protected:
  // Every test starts from a repository with one commit and a clean README.md, so whatever the
  // context reports as changed was changed by the test itself.
  void SetUp() override {
    fs::create_directories(repo);
    git(repo, {"init", "-q", "-b", "main"});
    qvtest::write_file(repo / "README.md", "readme\n");
    git(repo, {"add", "."});
    git(repo, {"commit", "-q", "-m", "init"});
  }
  void TearDown() override { set_deliberation_git_program(std::nullopt); }
  // Must stay declared before repo, whose initialiser calls tmp.path(); members are initialised in
  // the order of their declaration.
  qvtest::TempDir tmp;
  fs::path repo = tmp.path() / "repo";
};

TEST_F(ProjectContext, ChangedFilesGiveSnapshotsWithinTheirLimits) {
  // Both texts contain the word "outside", so a single check below notices if the link is followed
  // to either its old or its new target.
  qvtest::write_file(tmp.path() / "secret.txt", "outside the project");
  qvtest::write_file(tmp.path() / "secret2.txt", "also outside");
  // Files of many short lines, so that their diffs stay short.
  std::string big, long_text;
  // 200000 bytes here and 20000 in the next line: the first file is too large for any snapshot,
  // the second gets one that is cut at 8000.
  for (int i = 0; i < 20000; ++i) big += "123456789\n";
  for (int i = 0; i < 2000; ++i) long_text += "lllllllll\n";
  for (const char* f : {"src/login/page.tsx", "big.bin", "long.txt"}) qvtest::write_file(repo / f, "v1\n");
  qvtest::write_file(repo / "big.bin", big);
  qvtest::write_file(repo / "long.txt", long_text);
  fs::create_symlink(tmp.path() / "secret.txt", repo / "link.txt");
  git(repo, {"add", "."});
  git(repo, {"commit", "-q", "-m", "files"});
  qvtest::write_file(repo / "README.md", "readme changed\n");
  qvtest::write_file(repo / "src/login/page.tsx", "login page\n");
  // Replacing the first character alone changes one line of the file, which keeps the diff small
  // enough to leave room for snapshots.
  qvtest::write_file(repo / "big.bin", "x" + big.substr(1));
  qvtest::write_file(repo / "long.txt", "x" + long_text.substr(1));
  // The link now points elsewhere, so git reports it as a changed tracked file and it becomes a
  // candidate for a snapshot.
  fs::remove(repo / "link.txt");
  fs::create_symlink(tmp.path() / "secret2.txt", repo / "link.txt");
  qvtest::write_file(repo / "new.txt", "brand new\n");

  // The last argument is the question, and its words decide the order of the snapshots: the login
  // page comes first although its path sorts after README.md.
  const std::string block = collect_project_context(repo, std::nullopt, 60000, "fix login page");
  // Each section holds the command's trimmed output.
  EXPECT_EQ(block.rfind("# Project Context\n\n## Git Status\nM README.md\n M big.bin\n", 0), 0u) << block.substr(0, 200);
  EXPECT_THAT(block, HasSubstr("?? new.txt"));
  EXPECT_THAT(block, HasSubstr("## Git Diff Stat\nREADME.md "));
  EXPECT_THAT(block, HasSubstr("-readme\n+readme changed"));
  EXPECT_THAT(block, HasSubstr("## Changed File Snapshots\n## File: src/login/page.tsx\nlogin page"));
  EXPECT_LT(block.find("## File: src/login/page.tsx"), block.find("## File: README.md"));
  const std::string long_now = "x" + long_text.substr(1);
  // The two checks together fix the bound exactly: the first 8000 characters are there, 8001 are
  // not.
  EXPECT_THAT(block, HasSubstr("## File: long.txt\n" + long_now.substr(0, 8000)));
  EXPECT_THAT(block, Not(HasSubstr(long_now.substr(0, 8001))));
  // A file over the size limit is left out entirely, not shortened.
  EXPECT_THAT(block, Not(HasSubstr("## File: big.bin")));
  EXPECT_THAT(block, Not(HasSubstr("## File: link.txt")));
  EXPECT_THAT(block, Not(HasSubstr("outside")));
  // The diff names changed tracked files, so the untracked one is not looked at.
  EXPECT_THAT(block, Not(HasSubstr("## File: new.txt")));
}

TEST_F(ProjectContext, WithoutTrackedChangesTheStatusNamesTheFiles) {
  qvtest::write_file(repo / "new.txt", "brand new\n");
  // The name has both a blank and characters outside ASCII, the two things for which git may quote
  // a path; a quoted name would not be found on disk.
  qvtest::write_file(repo / "名字 with space.md", "unicode name\n");
  const std::string block = collect_project_context(repo);
  EXPECT_THAT(block, HasSubstr("## File: new.txt\nbrand new"));
  EXPECT_THAT(block, HasSubstr("## File: 名字 with space.md\nunicode name"));
  // The short status quotes a name with a blank; the file list read with -z does not.
  EXPECT_THAT(block, HasSubstr("?? \"名字 with space.md\""));
}

TEST_F(ProjectContext, ALongDiffIsCutAndLeavesNoRoomForSnapshots) {
  std::string text;
  // About 127000 bytes of new text, more than twice the default limit of 60000.
  for (int i = 0; i < 4000; ++i) text += "line number " + std::to_string(i) + " of a long file\n";
  qvtest::write_file(repo / "README.md", text);
  const std::string block = collect_project_context(repo);
  // The line break in the searched heading matters: without it the search would stop at "## Git
  // Diff Stat".
  const size_t diff_at = block.find("## Git Diff\n");
  ASSERT_NE(diff_at, std::string::npos);
  // The diff is the last section, so everything after its heading counts towards the limit, down
  // to the last byte.
  EXPECT_EQ(block.size() - diff_at - std::string("## Git Diff\n").size(), 60000u);
  EXPECT_THAT(block, Not(HasSubstr("## Changed File Snapshots")));
}

TEST_F(ProjectContext, GitFailuresBecomeTheSectionsText) {
  qvtest::TempDir plain;
  const std::string outside = collect_project_context(plain.path());
  EXPECT_THAT(outside, HasSubstr("## Git Status\nfatal: not a git repository"));
  EXPECT_THAT(outside, Not(HasSubstr("## Changed File Snapshots")));
  // Outside a repository git diff writes a page of usage: only its message line is kept.
  EXPECT_THAT(outside, HasSubstr("## Git Diff Stat\nwarning: Not a git repository"));
  EXPECT_THAT(outside, Not(HasSubstr("usage:")));
  // A general guard on length: a page of usage text in any section would exceed it.
  EXPECT_LT(outside.size(), 1000u) << outside;

  // A failure without a message line (a bare usage text, as git writes for a bad option).
  const fs::path usage_git = tmp.path() / "usage-git";
  qvtest::write_file(usage_git, "#!/bin/sh\nprintf 'usage: git status [<options>]\\n\\n    -s, --short\\n' >&2\nexit 129\n");
  ::chmod(usage_git.c_str(), 0755);
  set_deliberation_git_program(usage_git.string());
  const std::string bare = collect_project_context(repo);
  EXPECT_THAT(bare, HasSubstr("## Git Status\n[git status --short failed: exit status 129]"));
  EXPECT_THAT(bare, Not(HasSubstr("usage:")));

  // A program that cannot be started is reported like a failed command; the call neither throws
  // nor drops the section.
  set_deliberation_git_program((tmp.path() / "no-such-git").string());
  const std::string missing = collect_project_context(repo, std::string("main"));
  EXPECT_THAT(missing, HasSubstr("## Git Status\n[git status --short failed: "));
  // The message repeats the command with its base revision but without the -c settings passed
  // before it.
  EXPECT_THAT(missing, HasSubstr("## Git Diff\n[git diff --no-ext-diff --no-textconv --end-of-options main failed: "));
}

TEST_F(ProjectContext, TheBaseBranchIsAlwaysARevision) {
  // A stand-in git that records its arguments, one call a line.
  const fs::path log = tmp.path() / "git.log";
  const fs::path fake = tmp.path() / "fake-git";
  // The script prints nothing and exits with 0, so each call looks like a clean repository. It
  // appends to the log, which therefore collects all calls of one run.
  qvtest::write_file(fake, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + log.string() + "'\n");
  ::chmod(fake.c_str(), 0755);
  set_deliberation_git_program(fake.string());
  // The base looks like an option on purpose. The returned text is of no interest here, just the
  // arguments in the log.
  collect_project_context(repo, std::string("--output=/tmp/x"));
  const std::string calls = qvtest::read_file(log);
  const std::string common = "-c core.fsmonitor=false -c core.quotePath=false ";
  EXPECT_THAT(calls, HasSubstr(common + "status --short\n"));
  EXPECT_THAT(calls, HasSubstr(common + "diff --no-ext-diff --no-textconv --stat --end-of-options --output=/tmp/x\n"));
  EXPECT_THAT(calls, HasSubstr(common + "diff --no-ext-diff --no-textconv --end-of-options --output=/tmp/x\n"));
  EXPECT_THAT(calls, HasSubstr(common + "diff --no-ext-diff --no-textconv --name-only -z --end-of-options --output=/tmp/x\n"));
  // The diff named no files, so the list is asked of the status instead.
  EXPECT_THAT(calls, HasSubstr(common + "status --porcelain -z\n"));
  // The log is appended to, so the calls with a base must be removed before checking that a run
  // without one has no --end-of-options.
  fs::remove(log);
  collect_project_context(repo);
  EXPECT_THAT(qvtest::read_file(log), Not(HasSubstr("--end-of-options")));

  // With the real git, an option-looking branch is a bad revision, nothing more.
  set_deliberation_git_program(std::nullopt);
  // Taken as an option, this would make git write the diff to that path; the missing file shows
  // that it was read as a revision.
  const std::string block = collect_project_context(repo, std::string("--output=" + (tmp.path() / "o").string()));
  EXPECT_FALSE(fs::exists(tmp.path() / "o"));
  EXPECT_THAT(block, HasSubstr("## Git Diff\nfatal: "));
}

TEST(SourceContext, StrategiesBoundsAndInfo) {
  // Blanks and capitals do not matter, and an unknown or absent strategy falls back to "current".
  EXPECT_EQ(normalize_context_strategy(" Visible_History "), "visible_history");
  EXPECT_EQ(normalize_context_strategy("NONE"), "none");
  EXPECT_EQ(normalize_context_strategy("other"), "current");
  EXPECT_EQ(normalize_context_strategy(std::nullopt), "current");

  qvtest::TempDir project;
  // No idle timer thread is started, as the test needs the windows just for lookups.
  WindowManager windows(WindowManagerOptions{.idle_timer_thread = false});
  struct Case {
    const char* name;
    SourceContextRequest request;
    std::string text_start;
    size_t original;
    bool truncated;
    const char* source;
  } cases[] = {
      {"blank snapshot, no window", {.snapshot = "   \n "}, "", 0, false, "none"},
      {"a snapshot wins over the window", {.snapshot = "[user]: hi", .source_window_id = "w1"}, "[user]: hi", 10, false,
       "snapshot"},
      {"exactly the bound", {.snapshot = std::string(12000, 'a')}, "aaa", 12000, false, "snapshot"},
      {"one over the bound", {.snapshot = std::string(12001, 'a')}, "[Context truncated]\n... omitted 1 chars ...\naaa",
       12001, true, "snapshot"},
      {"already truncated once", {.snapshot = "[Context truncated]\n... omitted 5 chars ...\nrest"}, "[Context truncated]",
       48, true, "snapshot"},
      {"strategy none ignores the snapshot", {.snapshot = "text", .strategy = "none"}, "", 0, false, "none"},
      {"no history for an unknown window", {.source_window_id = "w-missing", .strategy = "visible_history"}, "", 0,
       false, "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The notice is recognised in a snapshot that was cut earlier: that case has 48 characters,
    // far below the bound, yet reports truncated as true.
    auto payload = resolve_source_context_payload(project.path(), windows, c.request);
    EXPECT_EQ(payload.text.rfind(c.text_start, 0), 0u);
    EXPECT_EQ(payload.info["original_char_count"], c.original);
    EXPECT_EQ(payload.info["truncated"], c.truncated);
    EXPECT_EQ(payload.info["source"], c.source);
    EXPECT_EQ(payload.info["char_count"], utf8_length(payload.text));
    EXPECT_EQ(payload.info["source_module"], "qa");
  }
  auto cut = resolve_source_context_payload(project.path(), windows, {.snapshot = std::string(12001, 'a')});
  // The bound applies to the kept text and the notice comes on top: 12000 plus 44 characters gives
  // 12044.
  EXPECT_EQ(cut.info["char_count"], 12000 + std::string("[Context truncated]\n... omitted 1 chars ...\n").size());

  // Lines that open with a role in brackets count as messages, in any case and with an optional
  // note before the colon; "more" continues the second message. Text without such a line counts as
  // one, blank text as none.
  EXPECT_EQ(estimate_context_message_count("[USER]: a\n[assistant] (12 tokens): b\nmore"), 2);
  EXPECT_EQ(estimate_context_message_count("just text"), 1);
  EXPECT_EQ(estimate_context_message_count(" \n"), 0);
  const std::string preview = source_context_preview(std::string(900, 'p'));
  // The 802 characters include the three dots, so 799 come before them.
  EXPECT_EQ(utf8_length(preview), 802u);
  EXPECT_EQ(preview.substr(preview.size() - 3), "...");
  EXPECT_EQ(source_context_preview("a\n\n  b"), "a b");
}

}  // namespace
}  // namespace quorvanel
