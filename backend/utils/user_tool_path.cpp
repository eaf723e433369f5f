/*
 * Builds a child's PATH by gathering candidate folders in order of preference and appending them
 * to the entries already there, each folder once. Node versions come from nvm's folder names,
 * which are compared as lists of numbers, and from its default alias. Trouble while reading the
 * nvm folders or resolving the CLI's link only shortens the list; it does not stop the environment
 * from being built.
 */
#include "backend/utils/user_tool_path.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "backend/utils/fs_util.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/paths.h"
#include "backend/utils/text_util.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;

// The tool lookup's logger: these steps were part of it.
const NamedLogger user_tool_log{"cli_path_finder"};

// The error_code form answers false for a missing or unreadable path instead of throwing.
bool user_tool_is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// The major part of a version folder name or alias: leading "v"s dropped, up to the first ".".
std::string node_major_text(std::string_view name) {
  std::string s = trim(name);
  size_t b = 0;
  while (b < s.size() && s[b] == 'v') ++b;
  s.erase(0, b);
  // Without a dot, find gives npos and the whole name is returned: "v20.3.0" and "20" both give
  // "20", while "lts/iron" stays as it is.
  return s.substr(0, s.find('.'));
}

}  // namespace

std::vector<long long> node_version_key(std::string_view name) {
  std::string s = to_lower(trim(name));
  if (!s.empty() && s[0] == 'v') s.erase(0, 1);
  std::vector<long long> key;
  for (const auto& part : split_on(s, '.')) {
    std::string digits;
    for (char c : part)
      if (c >= '0' && c <= '9') digits += c;
    // 18 digits always fit a long long, so an overlong part can't overflow. A part without digits
    // counts as 0.
    key.push_back(digits.empty() ? 0 : std::strtoll(digits.substr(0, 18).c_str(), nullptr, 10));
  }
  while (key.size() < 3) key.push_back(0);
  return key;
}

std::vector<fs::path> nvm_version_dirs(const fs::path& versions) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(versions)) {
    std::error_code ec;
    if (entry.is_directory(ec)) out.push_back(entry.path());
  }
  return out;
}

std::optional<fs::path> nvm_default_bin(const fs::path& home) {
  try {
    const fs::path versions = home / ".nvm" / "versions" / "node";
    auto text = read_text_file(home / ".nvm" / "alias" / "default");
    if (!text) return std::nullopt;
    std::string alias = trim(*text);
    if (alias.empty()) return std::nullopt;
    // An alias like "v20.3.0" names its folder exactly. One like "v20" normally has no such folder
    // and goes on to the search by major.
    if (alias[0] == 'v' && user_tool_is_dir(versions / alias / "bin")) return versions / alias / "bin";
    std::string major = node_major_text(alias);
    // Named aliases such as "node" or "lts/iron" are not resolved and give no folder.
    if (!all_digits(major)) return std::nullopt;
    std::optional<fs::path> best;
    std::vector<long long> best_key;
    for (const auto& dir : nvm_version_dirs(versions)) {
      std::string name = dir.filename().string();
      if (node_major_text(name) != major || !user_tool_is_dir(dir / "bin")) continue;
      auto key = node_version_key(name);
      // Keys compare part by part as numbers, so 20.10.0 beats 20.9.0, which a comparison of the
      // names as text would get wrong.
      if (!best || key > best_key) {
        best = dir / "bin";
        best_key = key;
      }
    }
    return best;
  } catch (const std::exception&) {
    // Also reached when the versions folder can't be listed, so callers see "no default" for every
    // failure.
    return std::nullopt;
  }
}

Environment env_with_user_tool_folders(const std::optional<Environment>& base, const std::string& cli) {
  Environment env = base ? *base : current_environment();

  std::vector<std::string> existing;
  if (auto it = env.find("PATH"); it != env.end())
    for (auto& e : split_on(it->second, ':'))
      if (!e.empty()) existing.push_back(e);

  // Taken from the child's environment first, so a `base` with another HOME gets that user's
  // folders.
  fs::path home;
  if (auto it = env.find("HOME"); it != env.end() && !it->second.empty()) home = it->second;
  else home = home_dir();

  std::vector<std::string> added = {
      "/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin",
      (home / ".local/bin").string(), (home / ".npm-global/bin").string(),
      (home / ".volta/bin").string(), (home / ".yarn/bin").string(),
      (home / ".local/share/pnpm").string(), (home / ".asdf/shims").string(),
  };

  const fs::path versions = home / ".nvm" / "versions" / "node";
  if (user_tool_is_dir(versions)) {
    try {
      // Goes to the front of the list. The loop below adds the same folder again with the other
      // versions, and the duplicate is dropped when PATH is put together.
      if (auto def = nvm_default_bin(home)) added.insert(added.begin(), def->string());
      auto dirs = nvm_version_dirs(versions);
      auto sort_key = [](const fs::path& d) {
        auto key = node_version_key(d.filename().string());
        // Even majors get 1 and the sort is descending, so they come first, newest ahead: 20, 21
        // and 22 end up as 22, 20, 21. key[0] exists because a key has at least three parts.
        return std::make_pair(key[0] % 2 == 0 ? 1 : 0, key);
      };
      std::stable_sort(dirs.begin(), dirs.end(),
                       [&](const fs::path& a, const fs::path& b) { return sort_key(a) > sort_key(b); });
      for (const auto& d : dirs)
        if (user_tool_is_dir(d / "bin")) added.push_back((d / "bin").string());
    } catch (const std::exception& e) {
      user_tool_log()->debug("Failed to enumerate nvm versions: {}", e.what());
    }
  }

  if (!cli.empty()) {
    const fs::path cli_file(cli);
    const std::string cli_dir = cli_file.parent_path().string();
    // A bare command name has an empty parent folder, which `add` ignores below.
    added.insert(added.begin(), cli_dir);
    std::error_code ec;
    if (fs::exists(cli_file.parent_path() / "node", ec)) added.insert(added.begin() + 1, cli_dir);
    try {
      if (fs::is_symlink(cli_file)) {
        // canonical follows the whole chain of links, so this is the folder of the real file;
        // tools installed beside it are found too.
        std::string resolved = fs::canonical(cli_file).parent_path().string();
        if (resolved != cli_dir) added.push_back(resolved);
      }
    } catch (const std::exception& e) {
      user_tool_log()->debug("Failed to resolve CLI symlink: {}", e.what());
    }
  }

  std::vector<std::string> path;
  auto add = [&](const std::string& entry) {
    // The first occurrence wins. A folder already in the inherited PATH keeps its place there,
    // even if it is the CLI's own. Empty entries are left out.
    if (entry.empty() || std::find(path.begin(), path.end(), entry) != path.end()) return;
    path.push_back(entry);
  };
  for (const auto& e : existing) add(e);
  for (const auto& e : added) add(e);
  std::string joined;
  for (const auto& e : path) {
    if (!joined.empty()) joined += ':';
    joined += e;
  }
  env["PATH"] = joined;

  // Only an absent HOME is filled in. One that is present but empty stays empty, although the
  // folders above then came from home_dir().
  if (!env.count("HOME")) env["HOME"] = home.string();
  if (!env.count("SHELL")) {
    // Read from this process, not from `base`, before falling back to a shell found on disk.
    const char* shell = std::getenv("SHELL");
    if (shell && *shell) env["SHELL"] = shell;
    else env["SHELL"] = ::access("/bin/zsh", X_OK) == 0 ? "/bin/zsh" : "/bin/sh";
  }
  return env;
}

}  // namespace quorvanel
