// backend/utils/user_tool_path.h: the folders where a user's command-line tools live (the
// fixed ones, nvm's Node versions, the folder of a given CLI) and a child environment whose
// PATH holds them. It locates nothing and starts nothing, so the child-process settings
// (subprocess_utils.h) and the tool lookup (cli_path_finder.h) both build on it.
//
// Threads: any thread but the event loop (it reads folders and the nvm alias file).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/utils/child_process.h"

namespace quorvanel {

// "v20.3.0" -> {20, 3, 0}: one leading "v" dropped, each part the number of its digits, at
// least three parts.
std::vector<long long> node_version_key(std::string_view name);

// The folders directly under `versions` (~/.nvm/versions/node), in the order the folder
// lists them. Throws std::filesystem::filesystem_error when `versions` cannot be read.
std::vector<std::filesystem::path> nvm_version_dirs(const std::filesystem::path& versions);

// The bin folder of the nvm default version (~/.nvm/alias/default under `home`), if it names
// one: an exact "v..." folder, else the newest installed version of the alias's major.
std::optional<std::filesystem::path> nvm_default_bin(const std::filesystem::path& home);

// A copy of `base` (nullopt: of this process) whose PATH keeps its entries first and is
// extended by the user tool folders (nvm default version first, the CLI's folder ahead of
// everything added, every nvm version at the end, even majors first). `cli`: "" adds no CLI
// folder; a path adds its folder (and its link target's folder). HOME and SHELL are added
// when missing.
Environment env_with_user_tool_folders(const std::optional<Environment>& base, const std::string& cli);

}  // namespace quorvanel
