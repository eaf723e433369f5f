/*
 * Puts the rules of the branch operations in front of git_ops, which does the repository work. An
 * operation asks is_git_repo first and answers the no_repo object when the folder has no
 * repository; after its own checks it hands on to git_ops and returns that JSON, in places with
 * fields added. The AI merge reads both sides of a conflict, has a vendor model join them and
 * writes the answer over the file once it has passed the checks. No state is kept between calls,
 * so the checks read the repository anew each time.
 */
#include "backend/orchestration/git/git_branch_service.h"

#include "backend/foundation/remote/vendor_api_client.h"
#include "backend/orchestration/git/git_ops.h"
#include "backend/projects/plan_generator.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/text_util.h"
#include "backend/utils/utf8.h"

namespace quorvanel::git_branch_service {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

const NamedLogger branch_log{"git_branch_service"};

constexpr int kAiMergeAnswerTokens = 4096;

json no_repo() { return {{"ok", false}, {"error", "该项目尚未初始化 Git 仓库"}}; }

// A line of the text that opens, separates or closes a conflict.
bool has_conflict_markers(const std::string& text) {
  // Walks line by line. "=======" has to be the whole line (a CRLF ending allowed), so a longer
  // heading underline such as "==========" does not count, while the other two markers count by
  // their first seven characters because a label follows them. A last line without a newline is
  // still checked.
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    if (line.starts_with("<<<<<<<") || line.starts_with(">>>>>>>") || line == "=======" || line == "=======\r") return true;
    at = end + 1;
  }
  return false;
}

// A separate type lets the inner catch in ai_merge_conflict see these refusals alone; other
// exceptions go straight to its outer catch.
struct AiMergeFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Returns the trimmed reply, possibly empty, and leaves the judging of its content to
// ai_merge_conflict. The key and the vendor type are checked before the prompt is built, so a
// project without a usable provider never starts a request.
std::string ai_merge_call(const fs::path& folder, const std::string& file_path, const std::string& ours, const std::string& theirs) {
  VendorRequest call = plan_generator::_vendor_request_for(plan_generator::_get_provider_config(folder), "claude-sonnet-4-20250514");
  if (call.api_key.empty()) throw AiMergeFailure("未配置 AI provider");
  if (!is_supported_vendor_type(call.type)) throw AiMergeFailure("不支持的 provider: " + call.type);
  call.prompt = "文件 `" + file_path + "` 存在 git 合并冲突，请合并下面两个版本。\n"
                "要求：保留双方的有效改动；输出合并后的完整文件；只输出文件内容，不要任何解释。\n\n"
                "=== 我的版本 (ours) ===\n" + ours + "\n\n=== 对方的版本 (theirs) ===\n" + theirs;
  // The answer is the complete file, so this cap also bounds how large a merged file can be; a
  // reply that reaches it is refused below, since a cut file would look finished.
  call.max_tokens = kAiMergeAnswerTokens;
  VendorReply reply = call_vendor(call);
  if (reply.truncated) throw AiMergeFailure("AI 回复因长度限制被截断，未写入文件");
  return trim(reply.text);
}

}  // namespace

// For example "fix bug!" becomes "fix-bug-" and then "fix-bug", while "---" becomes "". An empty
// result means no usable name is left, and create_feature_branch refuses it.
std::string clean_branch_name(const std::string& name) {
  std::string out;
  for (unsigned char ch : name) {
    const bool keep = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' || ch == '/' || ch == '-';
    if (keep) out += static_cast<char>(ch);
    // One "-" per character: a multi-byte character counts once.
    else if ((ch & 0xC0) != 0x80) out += '-';
  }
  const size_t start = out.find_first_not_of('-');
  if (start == std::string::npos) return "";
  return out.substr(start, out.find_last_not_of('-') - start + 1);
}

json get_branches(const fs::path& folder) {
  if (!git_ops::is_git_repo(folder)) return no_repo();
  return git_ops::list_branches(folder);
}

json create_feature_branch(const fs::path& folder, const std::string& name, const std::string& base) {
  if (!git_ops::is_git_repo(folder)) return no_repo();
  if (git_ops::has_uncommitted_changes(folder)) return {{"ok", false}, {"error", "有未提交的改动，请先提交或暂存"}};
  // Cleaned only here, where the name is new. Switching and deleting pass names as given, since
  // cleaning would turn an existing "v1.2" into "v1-2".
  const std::string clean = clean_branch_name(name);
  if (clean.empty()) return {{"ok", false}, {"error", "分支名无效"}};
  return git_ops::create_branch(folder, clean, base);
}

json switch_to_branch(const fs::path& folder, const std::string& name) {
  if (!git_ops::is_git_repo(folder)) return no_repo();
  if (git_ops::has_uncommitted_changes(folder)) return {{"ok", false}, {"error", "有未提交的改动，请先提交或暂存后再切换"}};
  return git_ops::switch_branch(folder, name);
}

json delete_branch_safe(const fs::path& folder, const std::string& name, bool force) {
  if (!git_ops::is_git_repo(folder)) return no_repo();
  // git_ops gets `force` unchanged, but the branch in use is refused even when it is set.
  if (name == git_ops::get_current_branch(folder)) return {{"ok", false}, {"error", "不能删除当前所在分支"}};
  return git_ops::delete_branch(folder, name, force);
}

json merge_into_current(const fs::path& folder, const std::string& source) {
  if (!git_ops::is_git_repo(folder)) return no_repo();
  if (git_ops::has_uncommitted_changes(folder)) return {{"ok", false}, {"error", "有未提交的改动，请先提交后再合并"}};
  json result = git_ops::merge_branch(folder, source);
  // The file list is added only for a merge that stopped on conflicts. If the list cannot be read
  // the field is an empty array, so after a conflict it is present either way.
  if (result.value("conflict", false)) {
    json files = git_ops::get_conflict_files(folder);
    result["conflict_files"] = files.value("ok", false) ? files["files"] : json::array();
  }
  return result;
}

json get_conflicts(const fs::path& folder) {
  if (!git_ops::is_git_repo(folder)) return no_repo();
  return git_ops::get_conflict_files(folder);
}

json resolve_conflict(const fs::path& folder, const std::string& file_path, const std::string& resolution) {
  if (!git_ops::is_git_repo(folder)) return no_repo();
  return git_ops::resolve_conflict_file(folder, file_path, resolution);
}

json abort_current_merge(const fs::path& folder) {
  if (!git_ops::is_git_repo(folder)) return no_repo();
  return git_ops::abort_merge(folder);
}

// Each name gets its own entry in `results`, in input order, and one refusal does not stop the
// rest. With "dev" checked out, {"main", "old"} gives a refusal for main and an attempt on old.
// The outer "ok" says only that the batch ran; deletions are never forced.
json delete_branches_batch(const fs::path& folder, const std::vector<std::string>& names) {
  if (!git_ops::is_git_repo(folder)) return no_repo();
  const std::string current = git_ops::get_current_branch(folder);
  json results = json::array();
  for (const auto& name : names) {
    if (name == "main" || name == "master" || name == current) {
      results.push_back({{"name", name}, {"ok", false}, {"error", "受保护分支"}});
      continue;
    }
    json r = {{"name", name}};
    r.update(git_ops::delete_branch(folder, name, false));
    results.push_back(std::move(r));
  }
  return {{"ok", true}, {"results", std::move(results)}};
}

json ai_merge_conflict(const fs::path& folder, const std::string& file_path) {
  if (!git_ops::is_git_repo(folder)) return no_repo();
  try {
    const json stages = git_ops::get_conflict_content(folder, file_path);
    const std::string ours = stages.value("ours", "");
    const std::string theirs = stages.value("theirs", "");
    // One empty side is still merged; only when both are empty is there nothing to send.
    if (ours.empty() && theirs.empty()) return {{"ok", false}, {"error", "无法读取冲突文件内容"}};
    // Half a file merged would read as the whole file: a side too long to send is refused.
    if (utf8_length(ours) > kAiMergeSideLimit || utf8_length(theirs) > kAiMergeSideLimit)
      throw AiMergeFailure("冲突文件超过 " + std::to_string(kAiMergeSideLimit) + " 个字符，无法自动合并，请手动解决");
    std::string merged;
    try {
      merged = ai_merge_call(folder, file_path, ours, theirs);
    } catch (const AiMergeFailure& e) {
      // The two provider messages are recognised by their text, so they must stay the same as in
      // ai_merge_call. They reach the user as they are; the other failures are rethrown, logged
      // and given the "AI 合并失败: " prefix by the outer catch.
      if (std::string(e.what()) == "未配置 AI provider" || std::string(e.what()).starts_with("不支持的 provider: "))
        return {{"ok", false}, {"error", e.what()}};
      throw;
    }
    if (merged.empty()) return {{"ok", false}, {"error", "AI 未返回合并结果"}};
    // Checked before the write, so a refused answer leaves the conflicted file as it was.
    if (has_conflict_markers(merged)) throw AiMergeFailure("AI 返回的内容仍含冲突标记，未写入文件");
    json written = git_ops::write_file_content(folder, file_path, merged);
    if (!written.value("ok", false)) return written;
    return {{"ok", true}, {"merged_content", merged}, {"explanation", "AI 已自动合并两个版本的改动"}};
  } catch (const std::exception& e) {
    branch_log()->error("AI 合并失败 {} {}: {}", folder.string(), file_path, e.what());
    return {{"ok", false}, {"error", std::string("AI 合并失败: ") + e.what()}};
  }
}

}  // namespace quorvanel::git_branch_service
