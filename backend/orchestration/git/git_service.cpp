#include "backend/orchestration/git/git_service.h"

#include "backend/foundation/remote/vendor_api_client.h"
#include "backend/orchestration/git/git_connections.h"
#include "backend/orchestration/git/git_ops.h"
#include "backend/projects/plan_generator.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/text_util.h"

namespace quorvanel::git_service {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

const NamedLogger git_service_log{"git_service"};

constexpr size_t kCommitSummaryLines = 30;
constexpr int kCommitMessageTokens = 100;
constexpr const char* kGitAiModel = "claude-sonnet-4-20250514";

json plain_remotes(const fs::path& folder) {
  json remotes = git_ops::get_remotes(folder);
  for (auto& r : remotes) r["url"] = git_ops::strip_url_userinfo(r.value("url", ""));
  return remotes;
}

json auth_failure_or(const std::string& message, bool push) {
  const std::string lower = to_lower(message);
  if (lower.find("authentication failed") != std::string::npos || lower.find("permission denied") != std::string::npos)
    return {{"success", false}, {"error", "认证失败"}, {"guide", "请检查 Git 凭据配置，或在设置页连接 Git 平台账号"}};
  if (push && lower.find("rejected") != std::string::npos)
    return {{"success", false}, {"error", "推送被拒绝"}, {"guide", "可能是远程分支有新的提交，请先执行 git pull"}};
  return {{"success", false}, {"error", message}};
}

std::vector<std::string> change_lines(const json& status) {
  std::vector<std::string> lines;
  for (const char* group : {"staged", "unstaged"})
    for (const auto& e : status.value(group, json::array()))
      lines.push_back(e.value("status", "") + ": " + e.value("path", ""));
  for (const auto& p : status.value("untracked", json::array())) lines.push_back("new: " + p.get<std::string>());
  return lines;
}

}  // namespace

json get_git_status(const fs::path& folder) {
  if (!git_ops::is_git_repo(folder))
    return {{"is_git_repo", false}, {"message", "该项目尚未初始化 Git 仓库"}, {"guide", "可以在项目目录下执行: git init"}};
  const json raw = git_ops::get_remotes(folder);
  json connection = nullptr;
  for (const auto& r : raw) {
    connection = git_connections::get_connection_for_url(r.value("url", ""));
    if (!connection.is_null()) break;
  }
  json last = git_ops::get_last_commit(folder);
  return {{"is_git_repo", true},
          {"current_branch", git_ops::get_current_branch(folder)},
          {"remotes", plain_remotes(folder)},
          {"has_uncommitted_changes", git_ops::has_uncommitted_changes(folder)},
          {"last_commit", last.empty() ? json(nullptr) : last},
          {"oauth_connection", connection}};
}

json check_pre_push(const fs::path& folder) {
  if (!git_ops::is_git_repo(folder)) return {{"ok", false}, {"error", "该项目尚未初始化 Git 仓库"}};
  if (git_ops::has_uncommitted_changes(folder)) return {{"ok", false}, {"error", "存在未提交的更改，请先提交后再推送"}};
  json remotes = plain_remotes(folder);
  if (remotes.empty()) return {{"ok", false}, {"error", "未配置远程仓库，请先添加 remote"}};
  return {{"ok", true}, {"remotes", std::move(remotes)}};
}

json push_to_remote(const fs::path& folder, const std::optional<std::string>& remote_url, const std::string& branch) {
  if (!git_ops::is_git_repo(folder))
    return {{"success", false}, {"error", "该项目不是 Git 仓库"}, {"guide", "请先在项目目录下执行: git init"}};
  const bool has_origin = !git_ops::get_remote_url(folder, "origin").empty();
  if (remote_url && !remote_url->empty()) {
    try {
      auto [ok, message] = has_origin ? git_ops::set_remote_url(folder, "origin", *remote_url)
                                      : git_ops::add_remote(folder, "origin", *remote_url);
      if (!ok) return {{"success", false}, {"error", std::string(has_origin ? "更新 remote 失败: " : "添加 remote 失败: ") + message}};
    } catch (const std::exception& e) {
      return {{"success", false}, {"error", std::string("配置 remote 失败: ") + e.what()}};
    }
  } else if (!has_origin) {
    return {{"success", false},
            {"error", "未配置远程仓库"},
            {"guide", "请提供 remote_url 参数，或先在项目目录下执行: git remote add origin <url>"}};
  }
  const std::string url = git_ops::get_remote_url(folder, "origin");
  git_ops::GitResult result;
  if (auto token = git_connections::find_token_for_url(url)) {
    git_service_log()->info("使用 {} OAuth ({}) 推送", token->platform, token->username);
    result = git_ops::git_push_with_token(folder, "origin", branch, token->token, token->platform, token->username, false);
  } else {
    result = git_ops::git_push(folder, "origin", branch);
  }
  if (result.first)
    return {{"success", true}, {"message", "推送成功"}, {"branch", branch}, {"remote_url", git_ops::strip_url_userinfo(url)}};
  return auth_failure_or(result.second, true);
}

json pull_from_remote(const fs::path& folder, const std::string& remote, const std::optional<std::string>& branch) {
  if (!git_ops::is_git_repo(folder)) return {{"success", false}, {"error", "该项目不是 Git 仓库"}};
  const std::string name = branch && !branch->empty() ? *branch : git_ops::get_current_branch(folder);
  const std::string url = git_ops::get_remote_url(folder, remote);
  if (url.empty()) return {{"success", false}, {"error", "远程仓库 " + remote + " 不存在"}};
  git_ops::GitResult result;
  if (auto token = git_connections::find_token_for_url(url)) {
    git_service_log()->info("使用 {} OAuth ({}) 拉取", token->platform, token->username);
    result = git_ops::git_pull_with_token(folder, remote, name, token->token, token->platform, token->username);
  } else {
    result = git_ops::git_pull(folder, remote, name);
  }
  if (result.first) return {{"success", true}, {"message", result.second}, {"branch", name}};
  return auth_failure_or(result.second, false);
}

json generate_commit_message(const fs::path& folder) {
  const json status = git_ops::git_diff_structured(folder);
  std::vector<std::string> lines = change_lines(status);
  if (lines.empty()) return {{"message", "无改动"}};
  const std::string fallback = lines.size() == 1 ? lines[0] : "更新了 " + std::to_string(lines.size()) + " 个文件";
  if (lines.size() > kCommitSummaryLines) lines.resize(kCommitSummaryLines);
  std::string summary;
  for (const auto& l : lines) summary += (summary.empty() ? "" : "\n") + l;
  try {
    VendorRequest call = plan_generator::_vendor_request_for(plan_generator::_get_provider_config(folder), kGitAiModel);
    const std::string type = call.type;
    if (call.api_key.empty() || !is_supported_vendor_type(type)) return {{"message", fallback}};
    call.prompt = "请为以下文件改动写一条简短的中文 Git 提交信息，不超过 50 个字，不要加引号。\n\n" + summary;
    if (type == "claude") call.max_tokens = kCommitMessageTokens;
    call.total_timeout = std::chrono::seconds(60);
    const std::string text = trim(plan_generator::_extract_text_from_response(call_vendor(call).body, type));
    return {{"message", text.empty() ? fallback : text}};
  } catch (const std::exception& e) {
    git_service_log()->debug("生成提交信息失败 {}: {}", folder.string(), e.what());
    return {{"message", fallback}};
  }
}

}  // namespace quorvanel::git_service
