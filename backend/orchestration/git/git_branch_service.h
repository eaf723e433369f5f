// backend/orchestration/git/git_branch_service.h: branches of a project repository (list,
// create, switch, delete, merge), merge conflicts (list, resolve, abort) and the AI merge of
// one conflicted file.
//
// Each operation first checks that the folder has a repository; switching, creating and merging
// need a clean working tree (paths the ignore patterns hide do not count); the current branch is
// never deleted, and a batch never deletes main, master or the current branch.
//
// The AI merge sends each side whole or not at all (a side over kAiMergeSideLimit characters is
// refused), refuses a reply cut at its token limit or still holding conflict markers, writes the
// merged text over the file and leaves staging to the user.
//
// Threads: any thread but the event loop.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace quorvanel::git_branch_service {

inline constexpr size_t kAiMergeSideLimit = 8000;

// ASCII letters, digits, "_", "/" and "-" kept, any other character "-", "-" stripped at both
// ends.
std::string clean_branch_name(const std::string& name);

nlohmann::json get_branches(const std::filesystem::path& folder);
nlohmann::json create_feature_branch(const std::filesystem::path& folder, const std::string& name, const std::string& base = "HEAD");
nlohmann::json switch_to_branch(const std::filesystem::path& folder, const std::string& name);
nlohmann::json delete_branch_safe(const std::filesystem::path& folder, const std::string& name, bool force = false);
nlohmann::json merge_into_current(const std::filesystem::path& folder, const std::string& source);
nlohmann::json get_conflicts(const std::filesystem::path& folder);
nlohmann::json resolve_conflict(const std::filesystem::path& folder, const std::string& file_path, const std::string& resolution = "ours");
nlohmann::json abort_current_merge(const std::filesystem::path& folder);
nlohmann::json delete_branches_batch(const std::filesystem::path& folder, const std::vector<std::string>& names);
nlohmann::json ai_merge_conflict(const std::filesystem::path& folder, const std::string& file_path);

}  // namespace quorvanel::git_branch_service
