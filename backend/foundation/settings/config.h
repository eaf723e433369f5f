// backend/foundation/settings/config.h: the global settings (`config.yaml` in the data folder) and the
// one process-wide `Config` object that holds them.
//
// Thread safety: the settings are an immutable snapshot behind a lock. Readers get whole
// values (copies, or the snapshot itself); every change is applied to a copy, saved, and only
// then published, so a reader never sees a half-made change and a failed save changes
// nothing. Changes are serialised.
//
// Threads: any thread. Readers take one short lock and never touch the disk; reload, modify and
// save read or write config.yaml and block, so the event loop only reads.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "backend/foundation/settings/deployment.h"

namespace quorvanel {

// config.yaml could not be read (syntax error, top level not a mapping, a value of the
// wrong type), or a save was refused because the stored file was never read successfully.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An operation was given a bad value or an unknown id; what() is the user-facing message.
class ConfigValueError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// ---- Standard paths (from data_dir(), so a test's HOME is honoured) ----
std::filesystem::path default_data_dir();      // ~/.kelvory
std::filesystem::path default_projects_dir();  // ~/.kelvory/projects
std::filesystem::path config_file_path();      // ~/.kelvory/config.yaml
std::filesystem::path db_file_path();          // ~/.kelvory/db.sqlite

// ---- Built-in provider kinds of the legacy single-provider setting ----
struct BuiltinProviderKind {
  std::string_view kind;
  std::vector<std::string_view> required_fields;
  std::vector<std::string_view> other_fields;
};
// anthropic, openai, ollama, gemini, codex, custom, in that order.
const std::vector<BuiltinProviderKind>& builtin_provider_kinds();
const BuiltinProviderKind* find_builtin_provider_kind(std::string_view kind);

// The masking rule for secrets shown to API clients: "" for an empty value, "***" for 1 to
// 12 characters, else the first 8 characters, "..." and the last 4 (counted in characters).
std::string mask_secret(std::string_view secret);

// The defaults of `image_generation_api`.
nlohmann::json default_image_generation_api();

// ---- The settings: the keys of config.yaml ----
struct ConfigSettings {
  std::string provider = "anthropic";
  std::string model = "claude-sonnet-4-6";
  int64_t max_sessions = 50;
  int64_t max_retries_per_feature = 10;
  double cost_alert_threshold = 10.0;
  std::filesystem::path projects_dir;  // default: default_projects_dir()
  nlohmann::json provider_config = nlohmann::json::object();
  nlohmann::json custom_providers = nlohmann::json::array();  // ProviderInstance objects
  std::optional<std::string> selected_custom_id;
  nlohmann::json proxy = {{"enabled", false}, {"http_proxy", ""}, {"https_proxy", ""}};
  nlohmann::json git_connections = nlohmann::json::array();
  nlohmann::json oauth_apps = nlohmann::json::object();
  nlohmann::json fallback_groups = nlohmann::json::array();  // FallbackGroup objects
  nlohmann::json codex_tools_config = {{"effort", ""}, {"model", ""}};
  nlohmann::json image_generation_api = default_image_generation_api();
  bool update_auto_download = false;
  bool update_apply_enabled = true;
  // Readers supply 18080 and 4237 for ports missing here (a stored tap is taken whole).
  nlohmann::json tap = {{"enabled", false}, {"proxy_port", 18080}, {"viewer_port", 4237}};
};

// The settings as the YAML document to save (all eighteen keys).
nlohmann::json settings_to_json(const ConfigSettings& settings);
// The settings read from a parsed config.yaml (an object), with the load rules applied:
// image_generation_api merged over its defaults, update_apply_enabled forced true, a tap
// proxy_port of 8080 read as 18080, other object keys taken whole. Throws ConfigError for a
// value of the wrong type.
ConfigSettings settings_from_json(const nlohmann::json& doc, const std::filesystem::path& data_dir);
// The range warnings logged at load, in order (texts without the "  - " prefix).
std::vector<std::string> validate_settings(const ConfigSettings& settings);

// ---- The settings object ----
class Config {
 public:
  // Loads config.yaml of the current data folder (creating the data and projects folders).
  // Throws ConfigError when the file exists but can't be read; the file is left untouched.
  Config();
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // Starts over: defaults, then config.yaml of the current data folder (tests move HOME and
  // call this). On failure the defaults stand, saving is refused until a later reload
  // succeeds, and the ConfigError is rethrown.
  void reload();
  // Whether the last load succeeded (saves are refused otherwise).
  bool loaded() const;

  // ---- Readers: whole values ----
  std::shared_ptr<const ConfigSettings> snapshot() const;
  std::filesystem::path data_dir() const;
  std::filesystem::path config_path() const;
  std::string provider() const;
  std::string model() const;
  int64_t max_sessions() const;
  int64_t max_retries_per_feature() const;
  double cost_alert_threshold() const;
  std::filesystem::path projects_dir() const;
  nlohmann::json provider_config() const;
  nlohmann::json custom_providers() const;
  std::optional<std::string> selected_custom_id() const;
  nlohmann::json git_connections() const;
  nlohmann::json oauth_apps() const;
  nlohmann::json codex_tools_config() const;
  bool update_auto_download() const;
  bool update_apply_enabled() const;
  nlohmann::json tap() const;

  // ---- Changing and saving ----
  // Applies `change` to a copy of the settings, saves the copy, then makes it current. When
  // `change` throws or the save fails nothing changes and the error reaches the caller.
  // `change` may read the object but must not call its changing operations (deadlock).
  void modify(const std::function<void(ConfigSettings&)>& change);
  // Rewrites config.yaml from the current settings (mode 0600, atomic replace).
  void save();

  // True when a provider instance exists, or the legacy provider kind has every required
  // field set in provider_config (an unknown kind has none).
  bool is_configured() const;

  // ---- Image generation API ----
  // Defaults overlaid with the stored values. Without `include_secret`, api_key is replaced
  // by api_key_set and api_key_masked.
  nlohmann::json get_image_generation_api_config(bool include_secret = false) const;
  // Applies the known keys of `updates` (an empty api_key keeps the stored one), normalises,
  // saves and returns the masked view. A base_url of another origin (scheme, host, port)
  // without a new api_key drops the stored key.
  nlohmann::json update_image_generation_api_config(const nlohmann::json& updates);

  // ---- Outbound proxy ----
  nlohmann::json get_proxy_config() const;
  void update_proxy_config(bool enabled, const std::string& http_proxy = "",
                           const std::string& https_proxy = "");
  // HTTP_PROXY/http_proxy and HTTPS_PROXY/https_proxy for child processes while enabled.
  std::map<std::string, std::string> get_proxy_env() const;

  // ---- The Claude Code tool's user settings (~/.claude/settings.json) ----
  std::filesystem::path get_cli_settings_path() const;
  // The file's object (key order kept); empty when missing. Line comments and trailing
  // commas are tolerated; an unparseable file gives an empty object and a warning. Throws
  // Utf8DecodeError when the file is not UTF-8.
  nlohmann::ordered_json read_cli_settings() const;
  // Writes the object (2-space JSON, owner-only mode), creating the folder.
  void write_cli_settings(const nlohmann::ordered_json& settings) const;
  // env.ANTHROPIC_MODEL, default "claude-sonnet-4-5-20250929".
  std::string get_current_model() const;
  // env.ANTHROPIC_AUTH_TOKEN, default empty.
  std::string get_current_api_key() const;
  // Sets env.ANTHROPIC_MODEL; env.ANTHROPIC_AUTH_TOKEN only when `api_key` is non-empty;
  // env.ANTHROPIC_BASE_URL whenever `base_url` is given. Throws ConfigError instead of
  // overwriting a settings file that exists but could not be parsed.
  void update_cli_model(const std::string& model, const std::optional<std::string>& api_key = {},
                        const std::optional<std::string>& base_url = {}) const;
  // The same with every entry optional: env.ANTHROPIC_MODEL only when `model` is given. The
  // read, change and atomic write of the file run under one lock, so that two updates never
  // lose each other's entries.
  void update_cli_env(const std::optional<std::string>& model, const std::optional<std::string>& api_key,
                      const std::optional<std::string>& base_url) const;

 private:
  std::shared_ptr<const ConfigSettings> current() const;
  void publish(std::shared_ptr<const ConfigSettings> next);
  void write_file(const ConfigSettings& settings) const;

  mutable std::mutex read_mu_;   // guards the three fields below
  std::shared_ptr<const ConfigSettings> settings_;
  std::filesystem::path data_dir_;
  bool loaded_ = false;
  std::mutex write_mu_;          // serialises reload, modify and save
  mutable std::mutex cli_settings_mu_;  // serialises the changes of ~/.claude/settings.json
};

// The one process-wide settings object (backend/utils/process_object.h), loaded on first
// use. The first call throws
// DeploymentModeError for an invalid DEPLOYMENT_MODE and ConfigError when config.yaml can't
// be read; the backend must not start then (a later call tries again).
Config& config();

}  // namespace quorvanel
