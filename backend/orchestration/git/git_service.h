// backend/orchestration/git/git_service.h: a project's repository status with the platform
// connection of its remote, the check before a push, pushes and pulls with the connected
// account's token, and the commit message an AI provider proposes.
//
// Remote urls in every answer have their user-info stripped.
//
// Threads: any thread but the event loop (git, files and the vendor call block).
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace quorvanel::git_service {

nlohmann::json get_git_status(const std::filesystem::path& folder);
nlohmann::json check_pre_push(const std::filesystem::path& folder);
nlohmann::json push_to_remote(const std::filesystem::path& folder, const std::optional<std::string>& remote_url,
                              const std::string& branch = "main");
nlohmann::json pull_from_remote(const std::filesystem::path& folder, const std::string& remote = "origin",
                                const std::optional<std::string>& branch = std::nullopt);
// {message}: the provider's proposal, "无改动" without changes, else the fallback (the one
// change line, or "更新了 N 个文件").
nlohmann::json generate_commit_message(const std::filesystem::path& folder);

}  // namespace quorvanel::git_service
