// The branch service on real repositories: cleaned names, the clean-tree guards (ignored
// files do not count), protected branches, batch deletion, merges with conflicts, and the AI
// merge against a loopback fake vendor: no key, another type, a whole side or none, a reply
// cut at its token limit or still holding conflict markers, and no staging of its own.
#include "backend/orchestration/git/git_branch_service.h"

#include <gtest/gtest.h>

#include "backend/orchestration/git/git_ops.h"
#include "tests/support/fresh_home.h"
#include "tests/support/git_fixture.h"
#include "tests/support/local_http_server.h"
#include "tests/support/provider_fixture.h"
#include "tests/support/test_support.h"

namespace quorvanel::git_branch_service {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using qvtest::git_in;

class GitBranches : public ::testing::Test {
 protected:
  GitBranches() {
    qvtest::make_git_repo(repo_);
    qvtest::write_file(repo_ / ".gitignore", "*.log\n");
    git_in(repo_, {"add", ".gitignore"});
    git_in(repo_, {"commit", "-q", "-m", "ignore"});
  }
  // A merge of "other" into main stopped on conflict.txt.
  void conflict(const std::string& ours, const std::string& theirs) {
    git_in(repo_, {"switch", "-q", "-c", "other"});
    qvtest::commit_file(repo_, "conflict.txt", theirs);
    git_in(repo_, {"switch", "-q", "main"});
    qvtest::commit_file(repo_, "conflict.txt", ours);
    ASSERT_EQ(merge_into_current(repo_, "other")["conflict"], true);
  }
  fs::path repo_ = qvtest::home() / "repo";
};

TEST(GitBranchNames, NewNamesAreCleaned) {
  const std::pair<const char*, const char*> cases[] = {
      {"Fix login bug!", "Fix-login-bug"}, {"feature/登录", "feature/"}, {"--x--", "x"}, {"!!!", ""}, {"a_b-c/d", "a_b-c/d"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(clean_branch_name(in), out) << in;
}

TEST_F(GitBranches, CreatingSwitchingAndMergingNeedACleanTree) {
  EXPECT_EQ(create_feature_branch(repo_, "Fix login bug!"), json({{"ok", true}, {"branch", "Fix-login-bug"}}));
  EXPECT_EQ(create_feature_branch(repo_, "!!!"), json({{"ok", false}, {"error", "分支名无效"}}));
  EXPECT_EQ(create_feature_branch(repo_, "feature/登录"), json({{"ok", false}, {"error", "分支名无效"}})) << "ends in /";
  qvtest::write_file(repo_ / "debug.log", "ignored: does not block");
  EXPECT_EQ(switch_to_branch(repo_, "main"), json({{"ok", true}, {"branch", "main"}}));
  qvtest::write_file(repo_ / "new.txt", "untracked");
  EXPECT_EQ(create_feature_branch(repo_, "x"), json({{"ok", false}, {"error", "有未提交的改动，请先提交或暂存"}}));
  EXPECT_EQ(switch_to_branch(repo_, "Fix-login-bug"), json({{"ok", false}, {"error", "有未提交的改动，请先提交或暂存后再切换"}}));
  EXPECT_EQ(merge_into_current(repo_, "Fix-login-bug"), json({{"ok", false}, {"error", "有未提交的改动，请先提交后再合并"}}));
  const json listed = get_branches(repo_);
  EXPECT_EQ(listed["current"], "main");
  EXPECT_EQ(listed["branches"].size(), 2u);
  const fs::path plain = qvtest::home() / "plain";
  fs::create_directories(plain);
  EXPECT_EQ(get_branches(plain), json({{"ok", false}, {"error", "该项目尚未初始化 Git 仓库"}}));
}

TEST_F(GitBranches, DeletionProtectsTheCurrentBranchAndTheBatchAlsoMainAndMaster) {
  git_in(repo_, {"branch", "merged"});
  git_in(repo_, {"switch", "-q", "-c", "unmerged"});
  qvtest::commit_file(repo_, "u.txt", "u\n");
  git_in(repo_, {"switch", "-q", "-c", "side"});
  EXPECT_EQ(delete_branch_safe(repo_, "side"), json({{"ok", false}, {"error", "不能删除当前所在分支"}}));
  const json batch = delete_branches_batch(repo_, {"main", "unmerged", "merged", "side"});
  ASSERT_EQ(batch["ok"], true);
  ASSERT_EQ(batch["results"].size(), 4u);
  EXPECT_EQ(batch["results"][0], json({{"name", "main"}, {"ok", false}, {"error", "受保护分支"}}));
  EXPECT_EQ(batch["results"][1]["ok"], true) << "unmerged into side, the current branch, which holds its commit";
  EXPECT_EQ(batch["results"][2], json({{"name", "merged"}, {"ok", true}}));
  EXPECT_EQ(batch["results"][3], json({{"name", "side"}, {"ok", false}, {"error", "受保护分支"}}));
  git_in(repo_, {"switch", "-q", "main"});
  git_in(repo_, {"branch", "-q", "-f", "lost", "side"});
  const json refused = delete_branches_batch(repo_, {"lost"});
  EXPECT_EQ(refused["results"][0]["ok"], false);
  EXPECT_NE(refused["results"][0]["error"].get<std::string>().find("not fully merged"), std::string::npos) << refused;
  git_in(repo_, {"switch", "-q", "side"});
  EXPECT_EQ(delete_branch_safe(repo_, "main", true), json({{"ok", true}})) << "the single route may delete main";
}

TEST_F(GitBranches, AConflictedMergeNamesItsFilesAndResolvesByHand) {
  conflict("ours\n", "theirs\n");
  EXPECT_EQ(get_conflicts(repo_), json({{"ok", true}, {"files", {"conflict.txt"}}}));
  git_in(repo_, {"merge", "--abort"});
  const json again = merge_into_current(repo_, "other");
  EXPECT_EQ(again["ok"], false);
  EXPECT_EQ(again["conflict_files"], json::array({"conflict.txt"}));
  EXPECT_NE(again["message"].get<std::string>().find("CONFLICT"), std::string::npos);
  qvtest::write_file(repo_ / "conflict.txt", "both\n");
  EXPECT_EQ(resolve_conflict(repo_, "conflict.txt", "manual"), json({{"ok", true}}));
  EXPECT_EQ(qvtest::read_file(repo_ / "conflict.txt"), "both\n");
  EXPECT_EQ(get_conflicts(repo_)["files"], json::array());
  EXPECT_EQ(abort_current_merge(repo_), json({{"ok", true}}));
}

TEST_F(GitBranches, AiMergeWithoutKeyOrWithAnotherTypeCallsNoOne) {
  conflict("ours\n", "theirs\n");
  EXPECT_EQ(ai_merge_conflict(repo_, "conflict.txt")["error"], "AI 合并失败: 未配置 provider，无法生成 Plan");
  qvtest::use_provider("claude", "", "");
  EXPECT_EQ(ai_merge_conflict(repo_, "conflict.txt"), json({{"ok", false}, {"error", "未配置 AI provider"}}));
  qvtest::use_provider("mystery", "", "k");
  EXPECT_EQ(ai_merge_conflict(repo_, "conflict.txt"), json({{"ok", false}, {"error", "不支持的 provider: mystery"}}));
  EXPECT_EQ(ai_merge_conflict(repo_, "README.md"), json({{"ok", false}, {"error", "无法读取冲突文件内容"}}));
}

TEST_F(GitBranches, AiMergeWritesAWholeAnswerAndLeavesStagingToTheUser) {
  conflict("ours\n", "theirs\n");
  std::string reply = R"({"choices": [{"message": {"content": "merged\n"}, "finish_reason": "stop"}]})";
  qvtest::LocalHttpServer vendor([&reply](const qvtest::SeenRequest&) { return qvtest::Reply{.body = reply}; });
  qvtest::use_provider("openai", vendor.url("/v1"), "sk-openai");
  EXPECT_EQ(ai_merge_conflict(repo_, "conflict.txt"),
            json({{"ok", true}, {"merged_content", "merged"}, {"explanation", "AI 已自动合并两个版本的改动"}}));
  EXPECT_EQ(qvtest::read_file(repo_ / "conflict.txt"), "merged");
  EXPECT_EQ(get_conflicts(repo_)["files"], json::array({"conflict.txt"})) << "not staged";
  const auto seen = vendor.requests().back();
  EXPECT_EQ(seen.target, "/v1/chat/completions");
  EXPECT_EQ(seen.header("Authorization"), "Bearer sk-openai");
  const std::string prompt = json::parse(seen.body)["messages"][0]["content"];
  EXPECT_NE(prompt.find("=== 我的版本 (ours) ===\nours\n"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("=== 对方的版本 (theirs) ===\ntheirs\n"), std::string::npos);

  const std::pair<std::string, std::string> refused[] = {
      {R"({"choices": [{"message": {"content": "half a fi"}, "finish_reason": "length"}]})", "被截断"},
      {R"({"choices": [{"message": {"content": "<<<<<<< HEAD\nours\n=======\ntheirs\n>>>>>>> other\n"}}]})", "冲突标记"},
      {R"({"choices": [{"message": {"content": "   "}}]})", "AI 未返回合并结果"},
  };
  for (const auto& [answer, why] : refused) {
    qvtest::write_file(repo_ / "conflict.txt", "as it was");
    reply = answer;
    const json r = ai_merge_conflict(repo_, "conflict.txt");
    EXPECT_EQ(r["ok"], false) << answer;
    EXPECT_NE(r["error"].get<std::string>().find(why), std::string::npos) << r;
    EXPECT_EQ(qvtest::read_file(repo_ / "conflict.txt"), "as it was") << answer;
  }
}

TEST_F(GitBranches, AiMergeRefusesASideOverItsInputLimit) {
  conflict(std::string(kAiMergeSideLimit + 1, 'o') + "\n", "theirs\n");
  qvtest::LocalHttpServer vendor;
  qvtest::use_provider("claude", vendor.url(""), "sk-ant");
  const json r = ai_merge_conflict(repo_, "conflict.txt");
  EXPECT_EQ(r["ok"], false);
  EXPECT_TRUE(r["error"].get<std::string>().starts_with("AI 合并失败: 冲突文件超过 8000 个字符")) << r;
  EXPECT_EQ(vendor.request_count(), 0u);
}

}  // namespace
}  // namespace quorvanel::git_branch_service
