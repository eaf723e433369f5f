#include "backend/utils/cli_path_finder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include "backend/utils/logger_config.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/paths.h"
#include "backend/utils/subprocess_utils.h"
#include "backend/utils/text_util.h"
#include "backend/utils/user_tool_path.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;

constexpr auto kCliProbeTimeout = std::chrono::seconds(5);

const NamedLogger cli_finder_log{"cli_path_finder"};

bool is_executable_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Where the agent tools' lookup sees the system folders: "" where they are, else under this
// root (set_agent_tool_system_root_for_tests).
std::mutex agent_system_root_mu;
std::string agent_system_root;  // guarded by agent_system_root_mu

// `folder` as the agent tools' lookup sees it.
std::string agent_lookup_folder(const std::string& folder) {
  static constexpr std::string_view kSystemFolders[] = {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin",
                                                        "/snap/bin",         "/usr/sbin",      "/sbin"};
  std::lock_guard lock(agent_system_root_mu);
  if (agent_system_root.empty()) return folder;
  std::string normal = fs::path(folder).lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  for (std::string_view system : kSystemFolders)
    if (normal == system) return agent_system_root + normal;
  return folder;
}

// A fixed place of an agent tool as its lookup sees it.
std::string agent_lookup_place(const std::string& place) {
  const fs::path p(place);
  return (fs::path(agent_lookup_folder(p.parent_path().string())) / p.filename()).string();
}

// `name` on a PATH value: the first entry holding an executable of that name. For an agent
// tool each entry is taken as its lookup sees it.
std::optional<std::string> which(const std::string& name, std::string_view path_value, bool agent_tool = false) {
  for (const auto& entry : split_on(path_value, ':')) {
    if (entry.empty()) continue;
    const std::string dir = agent_tool ? agent_lookup_folder(std::string(entry)) : std::string(entry);
    std::string candidate = (fs::path(dir) / name).string();
    if (::access(candidate.c_str(), X_OK) == 0 && !is_dir(candidate)) return candidate;
  }
  return std::nullopt;
}

// A short helper command: text output, 5 s, killed at once when it expires.
CommandResult run_short(std::vector<std::string> argv) {
  ChildOptions o;
  o.timeout = kCliProbeTimeout;
  o.kill_grace = std::chrono::milliseconds(0);
  o.stdin_mode = Stdio::kNull;
  return run_command(argv, subprocess_options(std::move(o)));
}

bool fixed_place_ok(const std::string& path) { return is_executable_file(path) && _probe_executable(path); }

// _find_binary; for an agent tool its PATH and fixed places are taken as its lookup sees them.
std::optional<std::string> find_binary(const std::string& name, bool agent_tool) {
  try {
    auto env = enrich_env_for_cli();
    auto it = env.find("PATH");
    if (auto hit = which(name, it == env.end() ? "" : it->second, agent_tool)) {
      if (_probe_executable(*hit)) return hit;
    }
    for (const auto& c : _binary_candidates(name))
      if (const std::string place = agent_tool ? agent_lookup_place(c) : c; fixed_place_ok(place)) return place;
  } catch (const std::exception& e) {
    cli_finder_log()->debug("Failed to locate {}: {}", name, e.what());
  }
  return std::nullopt;
}

}  // namespace

bool _probe_executable(const std::string& path) {
  try {
    run_short({path, "--version"});
    return true;  // exit code and time-out alike: it started
  } catch (const SpawnError&) {
    return false;
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<std::string> find_claude_cli() {
  if (const char* env = std::getenv("CLAUDE_CLI_PATH")) {
    std::string p = trim(env);
    if (!p.empty() && is_executable_file(p)) {
      if (_probe_executable(p)) return p;
      cli_finder_log()->warn("CLAUDE_CLI_PATH={} exists but cannot execute (wrong arch?), skipping", p);
    }
  }
  const char* path_env = std::getenv("PATH");
  if (auto hit = which("claude", path_env ? path_env : "", true)) {
    if (_probe_executable(*hit)) return hit;
    cli_finder_log()->warn("claude in PATH ({}) cannot execute, trying other candidates", *hit);
  }

  const fs::path home = home_dir();
  const std::vector<std::string> before_nvm = {
      "/opt/homebrew/bin/claude",
      "/usr/local/bin/claude",
      "/usr/bin/claude",
      (home / ".local/bin/claude").string(),
      (home / ".npm-global/bin/claude").string(),
      (home / ".volta/bin/claude").string(),
      (home / ".local/share/pnpm/claude").string(),
      (home / ".yarn/bin/claude").string(),
  };
  for (const auto& c : before_nvm)
    if (const std::string place = agent_lookup_place(c); fixed_place_ok(place)) return place;
  const fs::path versions = home / ".nvm" / "versions" / "node";
  if (is_dir(versions)) {
    try {
      auto dirs = nvm_version_dirs(versions);
      std::stable_sort(dirs.begin(), dirs.end(), [](const fs::path& a, const fs::path& b) {
        return node_version_key(a.filename().string()) > node_version_key(b.filename().string());
      });
      for (const auto& d : dirs) {
        std::string c = (d / "bin" / "claude").string();
        if (fixed_place_ok(c)) return c;
      }
    } catch (const std::exception& e) {
      cli_finder_log()->debug("Failed to enumerate nvm versions: {}", e.what());
    }
  }
  if (std::string c = (home / ".asdf/shims/claude").string(); fixed_place_ok(c)) return c;

  try {
    auto r = run_short({"npm", "prefix", "-g"});
    if (r.exit_code == 0 && !r.timed_out) {
      std::string prefix = trim(r.stdout_text);
      if (!prefix.empty()) {
        std::string c = agent_lookup_place((fs::path(prefix) / "bin" / "claude").string());
        if (fixed_place_ok(c)) return c;
      }
    }
  } catch (const std::exception& e) {
    cli_finder_log()->debug("Unix npm prefix -g probe failed: {}", e.what());
  }
  return std::nullopt;
}

std::optional<std::string> find_codex_cli() { return find_binary("codex", true); }
std::optional<std::string> find_gemini_cli() { return find_binary("gemini", true); }

void set_agent_tool_system_root_for_tests(const std::filesystem::path& root) {
  std::lock_guard lock(agent_system_root_mu);
  agent_system_root = root.empty() ? std::string() : root.lexically_normal().string();
  while (agent_system_root.size() > 1 && agent_system_root.back() == '/') agent_system_root.pop_back();
}

std::vector<std::string> _binary_candidates(const std::string& name) {
  const fs::path home = home_dir();
  std::vector<std::string> out = {
      "/usr/local/bin/" + name,
      "/usr/bin/" + name,
      "/bin/" + name,
      "/snap/bin/" + name,
      (home / ".local/bin" / name).string(),
      (home / ".volta/bin" / name).string(),
      (home / ".npm-global/bin" / name).string(),
      (home / ".yarn/bin" / name).string(),
      (home / ".local/share/pnpm" / name).string(),
      (home / ".asdf/shims" / name).string(),
  };
  std::vector<std::string> nvm;
  std::error_code ec;
  const fs::path versions = home / ".nvm" / "versions" / "node";
  if (is_dir(versions)) {
    for (fs::directory_iterator it(versions, ec), end; !ec && it != end; it.increment(ec)) {
      fs::path p = it->path() / "bin" / name;
      if (fs::exists(p, ec)) nvm.push_back(p.string());
    }
  }
  std::sort(nvm.rbegin(), nvm.rend());
  out.insert(out.end(), nvm.begin(), nvm.end());
  return out;
}

std::optional<std::string> _find_binary(const std::string& name) { return find_binary(name, false); }

Environment enrich_env_for_cli(const std::optional<Environment>& base,
                               const std::optional<std::string>& cli_path) {
  return env_with_user_tool_folders(base, cli_path ? *cli_path : find_claude_cli().value_or(""));
}

std::pair<bool, std::string> check_cli_installed() {
  if (auto cli = find_claude_cli()) return {true, *cli};
  try {
    auto r = run_short({"npm", "list", "-g", "@anthropic-ai/claude-code"});
    if (r.stdout_text.find("@anthropic-ai/claude-code") != std::string::npos) {
      if (auto bin = get_npm_global_bin())
        return {false, "Claude CLI 已安装但不在 PATH 中。npm 全局 bin 目录: " + *bin};
      return {false, "Claude CLI 已安装但不在 PATH 中"};
    }
  } catch (const std::exception& e) {
    cli_finder_log()->debug("npm list check for Claude CLI failed: {}", e.what());
  }
  return {false, "Claude CLI 未安装"};
}

std::optional<std::string> get_npm_global_bin() {
  try {
    auto r = run_short({"npm", "bin", "-g"});
    if (r.exit_code == 0 && !r.timed_out) {
      std::string out = trim(r.stdout_text);
      if (!out.empty()) return out;
    }
  } catch (const std::exception& e) {
    cli_finder_log()->debug("Failed to get npm global bin: {}", e.what());
  }
  return std::nullopt;
}

std::optional<std::string> get_cli_version(const std::optional<std::string>& cli_path) {
  std::optional<std::string> cli = cli_path ? cli_path : find_claude_cli();
  if (!cli || cli->empty()) return std::nullopt;
  try {
    auto r = run_short({*cli, "--version"});
    if (r.exit_code != 0 || r.timed_out) return std::nullopt;
    std::string out = trim(r.stdout_text);
    if (out.empty()) out = trim(r.stderr_text);
    if (out.empty()) return std::nullopt;
    size_t end = 0;
    while (end < out.size() && !std::isspace(static_cast<unsigned char>(out[end]))) ++end;
    return out.substr(0, end);
  } catch (const std::exception& e) {
    cli_finder_log()->debug("Failed to get CLI version: {}", e.what());
    return std::nullopt;
  }
}

bool check_min_version(std::string_view current, std::string_view minimum) {
  auto parse = [](std::string_view v) -> std::optional<std::vector<long long>> {
    std::vector<long long> parts;
    for (const auto& p : split_on(trim(v), '.')) {
      if (!all_digits(p) || p.size() > 18) return std::nullopt;
      parts.push_back(std::strtoll(p.c_str(), nullptr, 10));
    }
    return parts;
  };
  auto a = parse(current), b = parse(minimum);
  if (!a || !b) {
    cli_finder_log()->debug("Version comparison failed for {} vs {}: {}", current, minimum, "not a number");
    return false;
  }
  return *a >= *b;
}

std::optional<std::string> find_program_on_path(const std::string& name, std::optional<std::string_view> path_value) {
  if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  if (!path_value) {
    const char* env = std::getenv("PATH");
    path_value = env ? env : "";
  }
  return which(name, *path_value);
}

}  // namespace quorvanel
