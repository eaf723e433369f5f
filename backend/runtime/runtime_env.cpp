#include "backend/runtime/runtime_env.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>

#include "backend/utils/json_io.h"
#include "backend/utils/paths.h"
#include "backend/utils/text_util.h"

namespace quorvanel {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr char kRuntimePathSeparator = ':';

ordered_json installed_toolchain_record(const std::string& source) {
  ordered_json record;
  record["status"] = "installed";
  record["source"] = source;
  return record;
}

std::string runtime_env_join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

// The overrides of the ids' records: variables in id order and the folders of PATH.
struct ToolchainOverrides {
  std::vector<std::pair<std::string, std::string>> variables;
  std::vector<std::string> folders;
};

ToolchainOverrides collect_toolchain_overrides(const ToolchainRegistry& registry,
                                               const std::vector<std::string>& dependency_ids) {
  ToolchainOverrides out;
  std::vector<std::string> collected;
  for (const auto& id : dependency_ids) {
    auto record = registry.get(id);
    if (!record || text_field(*record, "status") != "installed") continue;
    if (auto env = record->find("env"); env != record->end() && env->is_object()) {
      for (const auto& [name, value] : env->items()) {
        std::string text = json_text(value);
        if (!text.empty()) out.variables.emplace_back(name, std::move(text));
      }
    }
    if (auto entries = record->find("path_entries"); entries != record->end() && entries->is_array()) {
      for (const auto& entry : *entries) {
        std::string folder = json_text(entry);
        if (!folder.empty()) collected.push_back(std::move(folder));
      }
    }
  }
  std::set<std::string> seen;
  for (auto& folder : collected) {
    std::error_code ec;
    if (!fs::exists(folder, ec) || !seen.insert(folder).second) continue;
    out.folders.push_back(std::move(folder));
  }
  return out;
}

ordered_json readiness_metadata(const char* status, const std::string& reason, const std::vector<std::string>& actions,
                                const nlohmann::json& extra) {
  nlohmann::json out;
  out["readiness_status"] = status;
  out["reason"] = reason;
  out["next_actions"] = actions;
  if (extra.is_object())
    for (const auto& [key, value] : extra.items()) out[key] = value;
  return out;
}

}  // namespace

RuntimeEnvResolver::RuntimeEnvResolver(ToolchainRegistry* registry)
    : registry_(registry ? registry : &get_toolchain_registry()) {}

Environment RuntimeEnvResolver::build_env(const std::vector<std::string>& dependency_ids,
                                          const std::optional<Environment>& base_env) const {
  Environment env = base_env ? *base_env : current_environment();
  ToolchainOverrides overrides = collect_toolchain_overrides(*registry_, dependency_ids);
  for (auto& [name, value] : overrides.variables) env[name] = value;
  if (!overrides.folders.empty()) {
    std::string path = runtime_env_join(overrides.folders, std::string(1, kRuntimePathSeparator));
    auto previous = env.find("PATH");
    if (previous != env.end() && !previous->second.empty()) path += kRuntimePathSeparator + previous->second;
    env["PATH"] = path;
  }
  return env;
}

std::string RuntimeEnvResolver::shell_prefix(const std::vector<std::string>& dependency_ids) const {
  Environment env = build_env(dependency_ids, Environment{});
  std::vector<std::string> parts;
  for (const auto& [name, value] : env)
    if (name != "PATH") parts.push_back("export " + name + "=" + shell_quote(value));
  if (auto path = env.find("PATH"); path != env.end()) {
    std::vector<std::string> quoted;
    size_t start = 0;
    const std::string& value = path->second;
    while (start <= value.size()) {
      size_t end = value.find(kRuntimePathSeparator, start);
      if (end == std::string::npos) end = value.size();
      quoted.push_back(shell_quote(value.substr(start, end - start)));
      start = end + 1;
    }
    parts.push_back("export PATH=" + runtime_env_join(quoted, ":") + ":$PATH");
  }
  return runtime_env_join(parts, " && ");
}

ordered_json RuntimeEnvResolver::android_jdk_record(const std::string& version, const std::optional<std::string>& java_home,
                                                    const std::optional<std::string>& java_bin,
                                                    const std::string& source) {
  ordered_json record = installed_toolchain_record(source);
  record["version"] = version;
  record["install_root"] = json_or_null<ordered_json>(java_home);
  record["env"] = ordered_json::object();
  record["path_entries"] = ordered_json::array();
  record["executables"] = ordered_json::object();
  if (java_home) {
    record["env"]["JAVA_HOME"] = *java_home;
    record["path_entries"].push_back((fs::path(*java_home) / "bin").string());
  }
  if (java_bin) record["executables"]["java"] = *java_bin;
  return record;
}

ordered_json RuntimeEnvResolver::android_sdk_record(const std::string& android_home, const std::string& source) {
  const fs::path root = expand_user(android_home);
  ordered_json record = installed_toolchain_record(source);
  record["install_root"] = root.string();
  record["env"] = {{"ANDROID_HOME", root.string()}, {"ANDROID_SDK_ROOT", root.string()}};
  record["path_entries"] = {(root / "cmdline-tools" / "latest" / "bin").string(), (root / "platform-tools").string(),
                            (root / "emulator").string()};
  return record;
}

ordered_json RuntimeEnvResolver::android_sdk_build_components_record(const std::vector<std::string>& packages,
                                                                     const std::string& source) {
  ordered_json record = installed_toolchain_record(source);
  record["env"] = {{"QUORVANEL_ANDROID_SDK_PACKAGES", runtime_env_join(packages, " ")}};
  record["path_entries"] = ordered_json::array();
  record["metadata"] = {{"packages", packages}};
  return record;
}

ordered_json RuntimeEnvResolver::embedded_idf_record(const std::string& idf_path, const std::string& source) {
  const fs::path root = expand_user(idf_path);
  ordered_json record = installed_toolchain_record(source);
  record["install_root"] = root.string();
  record["env"] = {{"IDF_PATH", root.string()}};
  record["path_entries"] = {root.string(), (root / "tools").string()};
  record["executables"] = {{"idf.py", (root / "tools" / "idf.py").string()}};
  return record;
}

ordered_json RuntimeEnvResolver::executable_record(const std::string& executable, const std::string& path,
                                                   const std::string& source) {
  const fs::path full = expand_user(path);
  ordered_json record = installed_toolchain_record(source);
  record["install_root"] = full.parent_path().string();
  record["path_entries"] = {full.parent_path().string()};
  record["executables"] = {{executable, full.string()}};
  return record;
}

std::string readiness_status(const nlohmann::json& metadata) {
  if (!metadata.is_object()) return READY;
  std::string status = trim(text_field(metadata, "readiness_status"));
  if (status.empty()) status = trim(text_field(metadata, "authorization_status"));
  return status.empty() ? READY : status;
}

bool needs_user_action(const nlohmann::json& metadata) { return readiness_status(metadata) == NEEDS_USER_ACTION; }

bool pending_env(const nlohmann::json& metadata) { return readiness_status(metadata) == PENDING_ENV; }

std::vector<std::string> next_actions(const nlohmann::json& metadata) {
  std::vector<std::string> out;
  if (!metadata.is_object()) return out;
  auto it = metadata.find("next_actions");
  if (it == metadata.end() || it->is_null()) return out;
  if (it->is_array()) {
    for (const auto& item : *it) {
      std::string text = json_text(item);
      if (!text.empty()) out.push_back(std::move(text));
    }
    return out;
  }
  if (!is_empty_value(*it)) out.push_back(json_text(*it));
  return out;
}

nlohmann::json user_action_metadata(const std::string& reason, const std::vector<std::string>& actions,
                                    const nlohmann::json& extra) {
  return readiness_metadata(NEEDS_USER_ACTION, reason, actions, extra);
}

nlohmann::json pending_metadata(const std::string& reason, const std::optional<std::vector<std::string>>& actions,
                                const nlohmann::json& extra) {
  return readiness_metadata(PENDING_ENV, reason, actions.value_or(std::vector<std::string>{}), extra);
}

std::string shell_quote(const std::string& text) {
  if (text.empty()) return "''";
  const bool safe = std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return std::isalnum(c) || std::string_view("@%+=:,./_-").find(static_cast<char>(c)) != std::string_view::npos;
  });
  if (safe) return text;
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\"'\"'") : std::string(1, c);
  return out + "'";
}

}  // namespace quorvanel
