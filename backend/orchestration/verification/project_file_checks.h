// backend/orchestration/verification/project_file_checks.h: the checks of a newly laid-out
// project's files after the initializer: the two metadata files, port consistency, the scope of
// Milestone 1, a dependency manifest, `.gitignore` and credentials in `.env*` files.
//
// Each reads files only, catches its own failures as issues and returns a blocking check.
//
// Threads: any thread but the event loop (file reads).
#pragma once

#include <filesystem>

#include "backend/orchestration/verification/check_result.h"

namespace quorvanel {

// "project-meta.json 存在性" / "project-meta.json 格式".
CheckResult check_project_meta_file(const std::filesystem::path& project_dir);
// "feature-list.json 存在性" / "feature-list.json 格式".
CheckResult check_feature_list_file(const std::filesystem::path& project_dir);
// "端口一致性".
CheckResult check_port_consistency(const std::filesystem::path& project_dir);
// "Milestone 1 scope".
CheckResult check_milestone1_scope(const std::filesystem::path& project_dir);
// "依赖文件存在性".
CheckResult check_dependency_files(const std::filesystem::path& project_dir);
// ".gitignore 检查": node_modules, .env and __pycache__ each covered by a line of the file
// (a glob such as `.env*` or `/node_modules/` covers its entry; `.env.local` does not cover
// `.env`; negations cover nothing), letter case ignored.
CheckResult check_gitignore(const std::filesystem::path& project_dir);
// "敏感文件检查".
CheckResult check_sensitive_files(const std::filesystem::path& project_dir);

}  // namespace quorvanel
