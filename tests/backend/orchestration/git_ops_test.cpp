// The local git operations on real repositories in temporary folders: the default ignore
// file and the status that hides its patterns, commits and history, the unstaging tree walk,
// the current branch, remotes in configuration order, paths kept inside the project, and the
// checks of names and urls.
#include "backend/orchestration/git/git_ops.h"

#include <gtest/gtest.h>

#include "tests/support/fresh_home.h"
#include "tests/support/git_fixture.h"
#include "tests/support/outside_links.h"
#include "tests/support/test_support.h"

namespace quorvanel::git_ops {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using qvtest::git_in;

class GitOps : public ::testing::Test {
 protected:
  GitOps() { qvtest::make_git_repo(repo_); }
  std::vector<std::string> paths_of(const json& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.is_string() ? e.get<std::string>() : e["path"].get<std::string>() + "=" + e["status"].get<std::string>());
    return out;
  }
  fs::path repo_ = qvtest::home() / "repo";
};

TEST_F(GitOps, InitCreatesTheFolderAndWritesTheDefaultIgnoreFileOnce) {
  const fs::path folder = qvtest::home() / "a" / "b";
  EXPECT_EQ(git_init(folder), "已在 " + folder.string() + " 初始化 Git 仓库");
  EXPECT_TRUE(is_git_repo(folder));
  const std::string text = qvtest::read_file(folder / ".gitignore");
  EXPECT_TRUE(text.starts_with("# Python\n__pycache__/\n*.py[cod]\n")) << text;
  EXPECT_NE(text.find("\n\n# Node\nnode_modules/\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with(".mypy_cache/\n"));
  qvtest::write_file(folder / ".gitignore", "mine\n");
  git_init(folder);
  EXPECT_EQ(qvtest::read_file(folder / ".gitignore"), "mine\n") << "an existing ignore file is kept";
}

TEST_F(GitOps, StatusGroupsChangesAndHidesWhatTheIgnorePatternsMatch) {
  qvtest::commit_file(repo_, ".env", "A=1\n");
  qvtest::commit_file(repo_, "gone.txt", "x\n");
  qvtest::commit_file(repo_, "sub/.env", "B=1\n");
  ASSERT_FALSE(fs::exists(repo_ / ".gitignore"));
  qvtest::write_file(repo_ / ".env", "A=2\n");          // tracked, matched by ".env"
  qvtest::write_file(repo_ / "README.md", "changed\n");  // modified, unstaged
  qvtest::write_file(repo_ / "new.txt", "n\n");
  git_in(repo_, {"add", "new.txt"});
  fs::remove(repo_ / "gone.txt");
  git_in(repo_, {"rm", "-q", "--cached", "gone.txt"});
  qvtest::write_file(repo_ / "sub/.env", "B=2: shown, a plain pattern names the path itself\n");
  qvtest::write_file(repo_ / "sub/build/out.o", "x");   // "build/" at any depth
  qvtest::write_file(repo_ / "deep/app.log", "x");       // "*.log" on the last component
  qvtest::write_file(repo_ / "中文 名.txt", "x");         // comes back unescaped
  const json status = git_diff_structured(repo_);
  ASSERT_FALSE(status.contains("error")) << status.dump();
  EXPECT_TRUE(fs::exists(repo_ / ".gitignore")) << "the default ignore file is written first";
  EXPECT_EQ(paths_of(status["staged"]), (std::vector<std::string>{"new.txt=added", "gone.txt=deleted"}));
  EXPECT_EQ(paths_of(status["unstaged"]), (std::vector<std::string>{"README.md=modified", "sub/.env=modified"}));
  EXPECT_EQ(paths_of(status["untracked"]), (std::vector<std::string>{".gitignore", "中文 名.txt"}));
  EXPECT_TRUE(has_uncommitted_changes(repo_));

  const fs::path plain = qvtest::home() / "plain";
  fs::create_directories(plain);
  const json broken = git_diff_structured(plain);
  EXPECT_EQ(broken["error"], "目录 " + plain.string() + " 不是一个 Git 仓库");
  EXPECT_TRUE(broken["staged"].empty() && broken["unstaged"].empty() && broken["untracked"].empty());
  EXPECT_FALSE(has_uncommitted_changes(plain));
}

TEST_F(GitOps, CommitWithoutAddAllTakesOnlyWhatIsStagedUnderTheAgentIdentity) {
  qvtest::EnvGuard name("QUORVANEL_GIT_AUTHOR_NAME", "Agent Smith");
  qvtest::write_file(repo_ / "a.txt", "a\n");
  qvtest::write_file(repo_ / "b.txt", "b\n");
  ASSERT_EQ(git_add_file(repo_, "a.txt"), json({{"ok", true}}));
  const std::string answer = git_commit(repo_, "  add a\n\nbody  ", false);
  ASSERT_TRUE(answer.starts_with("已提交: ")) << answer;
  const std::string hash = answer.substr(std::string("已提交: ").size());
  EXPECT_EQ(hash.size(), 8u);
  EXPECT_EQ(git_in(repo_, {"show", "--name-only", "--format=%an|%cn", "HEAD"}).out, "Agent Smith|Agent Smith\n\na.txt\n");
  const json log = git_log_structured(repo_, 30);
  ASSERT_EQ(log["commits"].size(), 2u);
  EXPECT_EQ(log["commits"][0]["hash"], hash);
  EXPECT_EQ(log["commits"][0]["message"], "add a");
  EXPECT_EQ(log["commits"][0]["author"], "Agent Smith");
  EXPECT_EQ(log["commits"][0]["time"].get<std::string>().size(), 11u);
  EXPECT_EQ(git_log_structured(repo_, 1)["commits"].size(), 1u);
  const json last = get_last_commit(repo_);
  EXPECT_EQ(last["hash"], hash);
  EXPECT_EQ(last["message"], "add a\n\nbody");
  EXPECT_EQ(last["author"], "Agent Smith <agent@quorvanel.local>");

  EXPECT_TRUE(has_uncommitted_changes(repo_)) << "b.txt, and the ignore file the status wrote";
  EXPECT_TRUE(git_commit(repo_, "all").starts_with("已提交: ")) << "add_all stages b.txt and the ignore file";
  EXPECT_FALSE(has_uncommitted_changes(repo_));
  EXPECT_EQ(git_add_all(qvtest::home()), "添加文件失败: 目录 " + qvtest::home().string() + " 不是一个 Git 仓库");
  EXPECT_EQ(get_last_commit(qvtest::home()), json::object());
}

TEST_F(GitOps, UnstagingWalksTheCommittedTreeFolderByFolder) {
  qvtest::commit_file(repo_, "src/a.txt", "committed\n");
  qvtest::write_file(repo_ / "src/new/a.txt", "new\n");
  qvtest::write_file(repo_ / "src/a.txt", "edited\n");
  git_in(repo_, {"add", "src"});
  EXPECT_EQ(git_unstage_file(repo_, "src/new/a.txt"), json({{"ok", true}}));
  EXPECT_EQ(git_unstage_file(repo_, "src/a.txt"), json({{"ok", true}}));
  EXPECT_EQ(git_in(repo_, {"diff", "--cached", "--name-only"}).out, "") << "nothing staged any more";
  EXPECT_EQ(git_in(repo_, {"ls-files", "src"}).out, "src/a.txt\n") << "the committed file stays in the index";
  EXPECT_EQ(git_unstage_file(repo_, "not/there.txt"), json({{"ok", true}}));
  git_in(repo_, {"add", "-A"});
  EXPECT_EQ(git_unstage_all(repo_), json({{"ok", true}}));
  EXPECT_EQ(git_in(repo_, {"diff", "--cached", "--name-only"}).out, "");
}

TEST_F(GitOps, TheCurrentBranchIsHeadsOwnEvenWhenAnotherSharesItsCommit) {
  git_in(repo_, {"branch", "alpha"});
  git_in(repo_, {"switch", "-q", "-c", "zeta"});
  EXPECT_EQ(get_current_branch(repo_), "zeta");
  git_in(repo_, {"switch", "-q", "--detach", "HEAD"});
  EXPECT_EQ(get_current_branch(repo_), "HEAD");
  EXPECT_EQ(get_current_branch(qvtest::home()), "unknown");
  const fs::path fresh = qvtest::home() / "fresh";
  git_in(qvtest::home(), {"init", "-q", "-b", "trunk", fresh.string()});
  EXPECT_EQ(get_current_branch(fresh), "trunk") << "a branch without commits";
}

TEST_F(GitOps, RemotesComeInConfigurationOrder) {
  EXPECT_EQ(add_remote(repo_, "zeta", "https://u:t@example.test/z.git"), GitResult(true, "已添加远程仓库 zeta"));
  EXPECT_EQ(add_remote(repo_, "alpha", "git@example.test:a.git").first, true);
  EXPECT_EQ(set_remote_url(repo_, "alpha", "ssh://example.test/a.git"), GitResult(true, "已更新远程仓库 alpha 的 URL"));
  EXPECT_EQ(get_remotes(repo_), json::parse(R"([{"name": "zeta", "url": "https://u:t@example.test/z.git"},
                                                {"name": "alpha", "url": "ssh://example.test/a.git"}])"));
  EXPECT_EQ(get_remote_url(repo_, "missing"), "");
  EXPECT_EQ(get_remote_url(repo_, "-zeta"), "");
  EXPECT_FALSE(add_remote(repo_, "zeta", "https://x.test/").first);
  EXPECT_TRUE(add_remote(qvtest::home(), "o", "https://x.test/").second.starts_with("添加远程仓库失败: "));
  EXPECT_EQ(get_remotes(qvtest::home()), json::array());
}

TEST_F(GitOps, PathsThatLeadOutOfTheProjectAreRefused) {
  const fs::path outside = qvtest::home() / "outside";
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, repo_ / "link");
  EXPECT_EQ(git_discard_file(repo_, "../outside.txt"), json({{"ok", false}, {"error", "非法路径"}}));
  EXPECT_EQ(write_file_content(repo_, "../outside/x.txt", "x"), json({{"ok", false}, {"error", "非法路径"}}));
  EXPECT_EQ(write_file_content(repo_, "link/x.txt", "x"), json({{"ok", false}, {"error", "非法路径"}}));
  EXPECT_FALSE(fs::exists(outside / "x.txt"));
  EXPECT_EQ(write_file_content(repo_, "new/dir/x.txt", "中文"), json({{"ok", true}}));
  EXPECT_EQ(qvtest::read_file(repo_ / "new/dir/x.txt"), "中文");

  qvtest::write_file(repo_ / "README.md", "edited\n");
  EXPECT_EQ(git_discard_file(repo_, "README.md"), json({{"ok", true}}));
  EXPECT_EQ(qvtest::read_file(repo_ / "README.md"), "hello\n");
  qvtest::write_file(repo_ / "README.md", "edited\n");
  EXPECT_EQ(git_discard_all(repo_), json({{"ok", true}}));
  EXPECT_EQ(qvtest::read_file(repo_ / "README.md"), "hello\n");
}

// A cloned project's .gitignore that is a link out of it (to a file, or to nothing) is neither
// read for the status nor written by the initialisation: the stores' refusal, nothing outside
// touched. One that stays inside the project is read.
TEST_F(GitOps, AnIgnoreFileLinkedOutOfTheProjectIsRefused) {
  qvtest::OutsideLinkCall status{.prepare = [](const fs::path& p) { qvtest::make_git_repo(p); },
                                 .call = [](const fs::path& p) { return git_diff_structured(p).dump(); }};
  qvtest::expect_outside_links_untouched(".gitignore", status);
  const fs::path dangling = qvtest::home() / "dangling";
  qvtest::make_git_repo(dangling);
  fs::create_symlink(qvtest::home() / "nowhere" / ".gitignore", dangling / ".gitignore");
  EXPECT_THROW(ensure_gitignore(dangling), ProjectFolderOutsideError);
  EXPECT_FALSE(fs::exists(qvtest::home() / "nowhere"));

  qvtest::write_file(repo_ / "ignore-inside", "secret.txt\n");
  fs::create_symlink("ignore-inside", repo_ / ".gitignore");
  qvtest::write_file(repo_ / "secret.txt", "x\n");
  EXPECT_EQ(git_diff_structured(repo_).dump().find("secret.txt"), std::string::npos) << "an inside link is read";
}

TEST_F(GitOps, SwitchingToANameThatIsAlsoAPathNeverRestoresTheFile) {
  qvtest::write_file(repo_ / "README.md", "unsaved work\n");
  const json r = switch_branch(repo_, "README.md");
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(qvtest::read_file(repo_ / "README.md"), "unsaved work\n");
}

TEST_F(GitOps, BranchListNamesTheCurrentOneAndEmptyUpstreams) {
  git_in(repo_, {"branch", "feature"});
  const json r = list_branches(repo_);
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["current"], "main");
  EXPECT_EQ(r["branches"], json::parse(R"([{"name": "feature", "upstream": "", "track": "", "current": false},
                                          {"name": "main", "upstream": "", "track": "", "current": true}])"));
  EXPECT_EQ(create_branch(repo_, "topic"), json({{"ok", true}, {"branch", "topic"}}));
  EXPECT_EQ(get_current_branch(repo_), "topic");
  EXPECT_EQ(create_branch(repo_, "x", "--orphan"), json({{"ok", false}, {"error", "分支名无效"}}));
  EXPECT_EQ(switch_branch(repo_, "main"), json({{"ok", true}, {"branch", "main"}}));
  EXPECT_EQ(delete_branch(repo_, "topic"), json({{"ok", true}}));
  EXPECT_EQ(delete_branch(repo_, "-D"), json({{"ok", false}, {"error", "分支名无效"}}));
}

TEST_F(GitOps, AConflictedMergeListsItsPathsAndResolvesBySide) {
  git_in(repo_, {"switch", "-q", "-c", "other"});
  qvtest::commit_file(repo_, "目录/冲突.txt", "theirs\n");
  git_in(repo_, {"switch", "-q", "main"});
  qvtest::commit_file(repo_, "目录/冲突.txt", "ours\n");
  const json merged = merge_branch(repo_, "other");
  EXPECT_EQ(merged["ok"], false);
  EXPECT_EQ(merged["conflict"], true);
  EXPECT_NE(merged["message"].get<std::string>().find("CONFLICT"), std::string::npos);
  EXPECT_EQ(get_conflict_files(repo_), json({{"ok", true}, {"files", {"目录/冲突.txt"}}}));
  EXPECT_EQ(get_conflict_content(repo_, "目录/冲突.txt"), json({{"ours", "ours\n"}, {"theirs", "theirs\n"}, {"base", ""}}));
  EXPECT_EQ(resolve_conflict_file(repo_, "目录/冲突.txt", "theirs"), json({{"ok", true}}));
  EXPECT_EQ(qvtest::read_file(repo_ / "目录/冲突.txt"), "theirs\n");
  EXPECT_EQ(get_conflict_files(repo_)["files"], json::array());
  EXPECT_EQ(abort_merge(repo_), json({{"ok", true}}));
  EXPECT_EQ(qvtest::read_file(repo_ / "目录/冲突.txt"), "ours\n");
  EXPECT_EQ(merge_branch(repo_, "+other"), json({{"ok", false}, {"error", "分支名无效"}}));
}

TEST(GitNames, BranchNamesFollowGitsRefRules) {
  for (const char* ok : {"main", "feature/login", "fix-1", "v1.2", "Fix_login", "中文"}) EXPECT_TRUE(is_valid_branch_name(ok)) << ok;
  for (const char* bad : {"", "-f", "+main", ":main", "a:b", "a^b", "a~1", "a..b", "a*", "a?", "a[b", "a\\b", "a b", "a\tb",
                          "a/", "a.", "a.lock", "a/.b", ".a", "a//b", "@", "a@{1}", "a\x01"})
    EXPECT_FALSE(is_valid_branch_name(bad)) << bad;
}

TEST(GitNames, UrlsLoseTheirUserInfoAndTokensTakeThePlatformsUserName) {
  const std::pair<const char*, const char*> urls[] = {
      {"https://oauth2:tok@github.com/a/b.git", "https://github.com/a/b.git"},
      {"https://u@host:8443/x?y=1", "https://host:8443/x?y=1"},
      {"https://host/p@q", "https://host/p@q"},
      {"git@github.com:a/b.git", "git@github.com:a/b.git"},
      {"ssh://git@host/x", "ssh://host/x"},
  };
  for (const auto& [in, out] : urls) EXPECT_EQ(strip_url_userinfo(in), out) << in;
  EXPECT_EQ(token_credentials("gitlab", "", "t"), "oauth2:t");
  EXPECT_EQ(token_credentials("gitee", "u", "t"), "u:t");
  EXPECT_EQ(token_credentials("gitee", "", "t"), "oauth2:t");
  EXPECT_EQ(token_credentials("github", "u", "t"), "oauth2:t");
}

}  // namespace
}  // namespace quorvanel::git_ops
