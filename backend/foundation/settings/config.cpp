/*
 * Loads the settings from YAML into immutable snapshots, hands them to readers and writes changes
 * back. Loading runs load_settings, settings_from_json and validate_settings, and Config then
 * swaps in the resulting shared pointer under read_mu_. Every change goes through modify(), which
 * copies the current snapshot, edits the copy, writes the file and publishes the copy last,
 * serialised by write_mu_. Where both mutexes are held, write_mu_ is taken first. The Claude Code
 * settings.json is a separate path: it is read from disk on each call, and its updates are guarded
 * by cli_settings_mu_.
 */
#include "backend/foundation/settings/config.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <system_error>

#include "backend/foundation/settings/origins.h"
#include "backend/foundation/settings/settings_io.h"
#include "backend/foundation/settings/yaml_json.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/paths.h"
#include "backend/utils/process_object.h"
#include "backend/utils/text_util.h"
#include "backend/utils/utf8.h"

namespace quorvanel {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Stands in whenever the image base_url is missing, blank or made only of slashes.
constexpr const char* kDefaultImageBaseUrl = "https://api.openai.com/v1";
// get_current_model() answers this when the CLI settings have no string for the model.
constexpr const char* kDefaultCliModel = "claude-sonnet-4-5-20250929";

const NamedLogger config_log{"config"};

// A JSON value as text: strings as they are, null as "", anything else in JSON form.
std::string to_text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

// Lenient truth test for values typed by hand or sent by a client. Numbers are true unless zero,
// but text must be one of four words in any case: the number 2 is true while the string "2" is
// false. Strict config.yaml booleans go through read_bool instead.
bool to_bool(const json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) {
    std::string s = to_lower(trim(v.get<std::string>()));
    return s == "1" || s == "true" || s == "yes" || s == "on";
  }
  return !is_empty_value(v);
}

// ---- Typed reads of config.yaml values ----

[[noreturn]] void bad_type(const std::string& key, const char* expected) {
  throw ConfigError("config.yaml: " + key + " 应为" + expected);
}

// Numbers and booleans are taken in their JSON spelling, so an unquoted 4.5 becomes "4.5" and true
// becomes "true". Null, lists and mappings throw a ConfigError that names the key.
std::string read_text(const json& v, const std::string& key) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number() || v.is_boolean()) return v.dump();
  bad_type(key, "文本");
}

// A float passes only when it has no fractional part: 10.0 gives 10, while 10.5 fails the round
// trip through int64_t and throws.
int64_t read_int(const json& v, const std::string& key) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (d == static_cast<double>(static_cast<int64_t>(d))) return static_cast<int64_t>(d);
  }
  bad_type(key, "整数");
}

double read_number(const json& v, const std::string& key) {
  if (v.is_number()) return v.get<double>();
  bad_type(key, "数字");
}

bool read_bool(const json& v, const std::string& key) {
  if (v.is_boolean()) return v.get<bool>();
  bad_type(key, "布尔值");
}

// Returns a copy, so the setting does not depend on the parsed document staying alive.
json read_object(const json& v, const std::string& key) {
  if (v.is_object()) return v;
  bad_type(key, "映射");
}

json read_list(const json& v, const std::string& key) {
  if (v.is_array()) return v;
  bad_type(key, "列表");
}

// Plain form of a number in a message: 10 stays "10", 10.0 stays "10.0".
std::string plain_number(const json& v) { return v.dump(); }

// Adds a message rather than throwing, and skips a missing or non-numeric port. Zero is let
// through; otherwise both ends of the range are valid, so 1023 is reported and 1024 is not.
void check_port(const json& tap, const char* key, std::vector<std::string>& problems) {
  if (!tap.is_object() || !tap.contains(key)) return;
  const json& port = tap.at(key);
  if (!port.is_number()) return;
  double p = port.get<double>();
  if (p != 0 && (p < 1024 || p > 65535)) {
    problems.push_back(std::string("tap.") + key + "=" + plain_number(port) +
                       " 超出有效端口范围 [1024, 65535]");
  }
}

// Byte offset of the code point with index `cp`.
size_t utf8_offset(std::string_view s, size_t cp) {
  // Counts only bytes that start a code point; continuation bytes have the form 10xxxxxx and are
  // skipped. For "é1" the index 1 gives offset 2, as é takes two bytes. An index at or past the
  // end gives the size of the string, which substr accepts.
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (n == cp) return i;
      ++n;
    }
  }
  return s.size();
}

// The one source of defaults for a first start, for keys absent from the file and for the fallback
// in reload(), so projects_dir follows the data directory in all three.
ConfigSettings defaults_for(const std::filesystem::path& data_dir) {
  ConfigSettings s;
  s.projects_dir = data_dir / "projects";
  return s;
}

// A missing config.yaml is no error and yields the defaults. An unreadable file, invalid YAML, a
// wrong top level, a badly typed value or a directory that cannot be made throws ConfigError.
// Values that are merely out of range are only logged and stay in force.
ConfigSettings load_settings(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) throw ConfigError("无法创建数据目录 " + data_dir.string() + ": " + ec.message());

  ConfigSettings settings = defaults_for(data_dir);
  auto path = data_dir / "config.yaml";
  if (std::filesystem::exists(path, ec)) {
    auto text = read_text_file(path);
    if (!text) throw ConfigError("无法读取 " + path.string());
    json doc;
    try {
      doc = parse_yaml(*text);
    } catch (const YamlError& e) {
      throw ConfigError("config.yaml 不是有效的 YAML: " + std::string(e.what()));
    }
    // A document that parses to null counts as an empty mapping, so the defaults apply instead of
    // the top-level check below rejecting it.
    if (doc.is_null()) doc = json::object();
    if (!doc.is_object()) throw ConfigError("config.yaml 的顶层必须是映射");
    settings = settings_from_json(doc, data_dir);
  }

  // Runs after parsing because the file may name another projects_dir; an empty path is left
  // alone.
  if (!settings.projects_dir.empty()) std::filesystem::create_directories(settings.projects_dir, ec);
  if (ec) {
    throw ConfigError("无法创建项目目录 " + settings.projects_dir.string() + ": " + ec.message());
  }

  auto problems = validate_settings(settings);
  if (!problems.empty()) {
    config_log()->warn("配置验证发现以下问题：");
    for (const auto& p : problems) config_log()->warn("  - {}", p);
  }
  return settings;
}

// A missing file gives an empty object with no error, so callers can tell "nothing there yet" from
// "there but not understood" and avoid overwriting the latter.
struct CliSettingsRead {
  ordered_json value = ordered_json::object();
  std::optional<std::string> error;  // set when the file exists but could not be parsed
};

CliSettingsRead read_cli_settings_file(const std::filesystem::path& path) {
  CliSettingsRead out;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return out;
  auto text = read_text_file(path);
  if (!text) throw ConfigError("无法读取 " + path.string());
  require_utf8(*text, path);
  // The strict parse comes first, so a well-formed file is never altered by the stripping. Only
  // when it fails, or the top level is no object, is the text tried again without comments and
  // trailing commas. If both fail, the error kept is that of the second attempt.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string source = attempt == 0 ? *text : settings_io::strip_comments_and_trailing_commas(*text);
    try {
      auto parsed = parse_ordered_json_or_throw(source);
      if (parsed.is_object()) {
        out.value = std::move(parsed);
        // A successful second attempt must clear the error left by the first, or callers would
        // treat the file as unparsable.
        out.error.reset();
        return out;
      }
      out.error = "顶层不是 JSON 对象";
    } catch (const ordered_json::parse_error& e) {
      out.error = e.what();
    }
  }
  return out;
}

}  // namespace

// ---- Paths and tables ----

std::filesystem::path default_data_dir() { return data_dir(); }
std::filesystem::path default_projects_dir() { return data_dir() / "projects"; }
std::filesystem::path config_file_path() { return data_dir() / "config.yaml"; }
std::filesystem::path db_file_path() { return data_dir() / "db.sqlite"; }

// Built once and never changed, so the pointers find_builtin_provider_kind() returns into it stay
// valid. validate_settings() lists its kinds as the accepted providers, and is_configured() checks
// each kind's required fields.
const std::vector<BuiltinProviderKind>& builtin_provider_kinds() {
  static const std::vector<BuiltinProviderKind> kinds = {
      {"anthropic", {"api_key"}, {"base_url"}},
      {"openai", {"api_key"}, {"base_url", "codex_image_generation_tool_supported"}},
      {"ollama", {"base_url"}, {}},
      {"gemini", {"api_key"}, {"project_id", "region"}},
      {"codex", {"api_key"}, {"base_url", "codex_image_generation_tool_supported"}},
      {"custom",
       {"api_key", "base_url", "model"},
       {"provider_name", "currency", "input_price", "output_price", "cache_write_price",
        "cache_read_price"}},
  };
  return kinds;
}

const BuiltinProviderKind* find_builtin_provider_kind(std::string_view kind) {
  for (const auto& k : builtin_provider_kinds())
    if (k.kind == kind) return &k;
  return nullptr;
}

// Works in code points, not bytes, so a cut never splits a character. Up to 12 code points the
// whole value is hidden, since the 8 leading and 4 trailing ones shown would reveal all of it.
// With 13, "abcdefghijklm" becomes "abcdefgh...jklm". An empty secret stays empty, which tells
// "not set" from "hidden".
std::string mask_secret(std::string_view secret) {
  size_t n = utf8_length(secret);
  if (n == 0) return "";
  if (n <= 12) return "***";
  std::string out(secret.substr(0, utf8_offset(secret, 8)));
  out += "...";
  out += secret.substr(utf8_offset(secret, n - 4));
  return out;
}

json default_image_generation_api() {
  return {{"enabled", false},       {"api_key", ""},       {"base_url", kDefaultImageBaseUrl},
          {"model", "gpt-image-2"}, {"size", "auto"},      {"quality", "auto"},
          {"output_format", "png"}};
}

// ---- Settings <-> document ----

json settings_to_json(const ConfigSettings& s) {
  json doc = json::object();
  doc["codex_tools_config"] = s.codex_tools_config;
  doc["cost_alert_threshold"] = s.cost_alert_threshold;
  doc["custom_providers"] = s.custom_providers;
  doc["fallback_groups"] = s.fallback_groups;
  doc["git_connections"] = s.git_connections;
  doc["image_generation_api"] = s.image_generation_api;
  doc["max_retries_per_feature"] = s.max_retries_per_feature;
  doc["max_sessions"] = s.max_sessions;
  doc["model"] = s.model;
  doc["oauth_apps"] = s.oauth_apps;
  doc["projects_dir"] = s.projects_dir.string();
  doc["provider"] = s.provider;
  doc["provider_config"] = s.provider_config;
  doc["proxy"] = s.proxy;
  // An unset id is stored as null, which settings_from_json() turns back into nullopt.
  doc["selected_custom_id"] = json_or_null<json>(s.selected_custom_id);
  doc["tap"] = s.tap;
  doc["update_apply_enabled"] = s.update_apply_enabled;
  doc["update_auto_download"] = s.update_auto_download;
  return doc;
}

// Starts from the defaults and overwrites only the keys present, so a partial file is valid. A
// value of the wrong type throws and abandons the whole result; the caller never gets half-read
// settings.
ConfigSettings settings_from_json(const json& doc, const std::filesystem::path& data_dir) {
  ConfigSettings s = defaults_for(data_dir);
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const std::string& k = it.key();
    const json& v = it.value();
    if (k == "provider") s.provider = read_text(v, k);
    else if (k == "model") s.model = read_text(v, k);
    else if (k == "max_sessions") s.max_sessions = read_int(v, k);
    else if (k == "max_retries_per_feature") s.max_retries_per_feature = read_int(v, k);
    else if (k == "cost_alert_threshold") s.cost_alert_threshold = read_number(v, k);
    else if (k == "projects_dir") s.projects_dir = read_text(v, k);
    else if (k == "provider_config") s.provider_config = read_object(v, k);
    else if (k == "custom_providers") s.custom_providers = read_list(v, k);
    else if (k == "selected_custom_id")
      s.selected_custom_id = v.is_null() ? std::nullopt : std::optional(read_text(v, k));
    else if (k == "proxy") s.proxy = read_object(v, k);
    else if (k == "git_connections") s.git_connections = read_list(v, k);
    else if (k == "oauth_apps") s.oauth_apps = read_object(v, k);
    else if (k == "fallback_groups") s.fallback_groups = read_list(v, k);
    else if (k == "codex_tools_config") s.codex_tools_config = read_object(v, k);
    else if (k == "image_generation_api") {
      // Merged key by key over the defaults; a value that is no mapping is ignored.
      if (v.is_object())
        for (auto f = v.begin(); f != v.end(); ++f) s.image_generation_api[f.key()] = f.value();
    } else if (k == "update_auto_download") s.update_auto_download = read_bool(v, k);
    else if (k == "update_apply_enabled") (void)v;  // always true after loading
    else if (k == "tap") s.tap = read_object(v, k);
    // Other keys are not settings and are dropped at the next save.
  }
  s.update_apply_enabled = true;
  // The capture proxy moved off 8080; an old value is read as the new default.
  if (s.tap.contains("proxy_port") && s.tap["proxy_port"].is_number_integer() &&
      s.tap["proxy_port"].get<int64_t>() == 8080) {
    // Only the integer 8080 is replaced, and only in memory; the file keeps the old number until
    // the next save.
    s.tap["proxy_port"] = 18080;
  }
  return s;
}

// Collects every problem instead of stopping at the first, and changes nothing in the settings. An
// empty result means no check failed.
std::vector<std::string> validate_settings(const ConfigSettings& s) {
  std::vector<std::string> problems;
  if (s.max_sessions < 1 || s.max_sessions > 1000) {
    problems.push_back("max_sessions=" + std::to_string(s.max_sessions) +
                       " 超出合理范围 [1, 1000]，建议设置为 50");
  }
  if (s.max_retries_per_feature < 1 || s.max_retries_per_feature > 100) {
    problems.push_back("max_retries_per_feature=" + std::to_string(s.max_retries_per_feature) +
                       " 超出合理范围 [1, 100]");
  }
  if (s.cost_alert_threshold < 0) {
    problems.push_back("cost_alert_threshold=" + plain_number(json(s.cost_alert_threshold)) +
                       " 不能为负数");
  }
  if (s.provider != "custom" && !find_builtin_provider_kind(s.provider)) {
    std::string options;
    for (const auto& k : builtin_provider_kinds()) {
      if (!options.empty()) options += ", ";
      options += "'" + std::string(k.kind) + "'";
    }
    problems.push_back("未知的 provider: " + s.provider + "，可用选项: [" + options + "]");
  }
  check_port(s.tap, "proxy_port", problems);
  check_port(s.tap, "viewer_port", problems);
  return problems;
}

// ---- Config: loading, reading, saving ----

Config::Config() { reload(); }

// Reads the disk while holding only write_mu_, so readers keep getting the previous snapshot and
// no modify() can slip in between reading and publishing. read_mu_ is held just for the swap,
// which keeps settings_, data_dir_ and loaded_ consistent with each other.
void Config::reload() {
  std::lock_guard write_lock(write_mu_);
  auto dir = quorvanel::data_dir();
  try {
    auto next = std::make_shared<const ConfigSettings>(load_settings(dir));
    std::lock_guard lock(read_mu_);
    settings_ = std::move(next);
    data_dir_ = dir;
    loaded_ = true;
  } catch (...) {
    // After a failed load the defaults are published so readers still have settings, and loaded_
    // turns false so that write_file() refuses to replace the user's file with them. The error
    // still reaches the caller.
    auto fallback = std::make_shared<const ConfigSettings>(defaults_for(dir));
    std::lock_guard lock(read_mu_);
    settings_ = std::move(fallback);
    data_dir_ = dir;
    loaded_ = false;
    throw;
  }
}

bool Config::loaded() const {
  std::lock_guard lock(read_mu_);
  return loaded_;
}

// Hands out shared ownership: a reader may keep its snapshot as long as it likes, unaffected by
// later changes, because publishing replaces the pointer and never edits the object.
std::shared_ptr<const ConfigSettings> Config::current() const {
  std::lock_guard lock(read_mu_);
  return settings_;
}

std::shared_ptr<const ConfigSettings> Config::snapshot() const { return current(); }

void Config::publish(std::shared_ptr<const ConfigSettings> next) {
  std::lock_guard lock(read_mu_);
  settings_ = std::move(next);
}

std::filesystem::path Config::data_dir() const {
  std::lock_guard lock(read_mu_);
  return data_dir_;
}

std::filesystem::path Config::config_path() const { return data_dir() / "config.yaml"; }

// Each of these getters takes its own snapshot, so two calls in a row may straddle a change. Code
// that needs values that belong together should take snapshot() once. They return by value because
// the temporary pointer may be the last owner.
std::string Config::provider() const { return current()->provider; }
std::string Config::model() const { return current()->model; }
int64_t Config::max_sessions() const { return current()->max_sessions; }
int64_t Config::max_retries_per_feature() const { return current()->max_retries_per_feature; }
double Config::cost_alert_threshold() const { return current()->cost_alert_threshold; }
std::filesystem::path Config::projects_dir() const { return current()->projects_dir; }
json Config::provider_config() const { return current()->provider_config; }
json Config::custom_providers() const { return current()->custom_providers; }
std::optional<std::string> Config::selected_custom_id() const { return current()->selected_custom_id; }
json Config::git_connections() const { return current()->git_connections; }
json Config::oauth_apps() const { return current()->oauth_apps; }
json Config::codex_tools_config() const { return current()->codex_tools_config; }
bool Config::update_auto_download() const { return current()->update_auto_download; }
bool Config::update_apply_enabled() const { return current()->update_apply_enabled; }
json Config::tap() const { return current()->tap; }

// Checks loaded_ and copies the path under read_mu_, then releases it so that readers do not wait
// for the disk. Callers hold write_mu_, which keeps writes in order.
void Config::write_file(const ConfigSettings& settings) const {
  std::filesystem::path path;
  {
    std::lock_guard lock(read_mu_);
    if (!loaded_) {
      throw ConfigError("config.yaml 未能成功加载，拒绝保存以免覆盖原有内容");
    }
    path = data_dir_ / "config.yaml";
  }
  // Mode 0600 limits the file to its owner, as the document carries API keys.
  write_file_atomic(path, dump_block_yaml(settings_to_json(settings)), {.mode = 0600});
}

// The order matters: if `change` or the write throws, nothing is published and memory still
// matches the file. `change` works on a private copy, so readers never see a half-made edit. It
// runs with write_mu_ held.
void Config::modify(const std::function<void(ConfigSettings&)>& change) {
  std::lock_guard write_lock(write_mu_);
  auto next = std::make_shared<ConfigSettings>(*current());
  change(*next);
  write_file(*next);
  publish(std::move(next));
}

// Rewrites the file from the current snapshot, which also makes corrections done while loading
// permanent.
void Config::save() {
  std::lock_guard write_lock(write_mu_);
  write_file(*current());
}

// Any custom provider is enough, and a provider outside the built-in table counts as configured
// because its needs are unknown. Otherwise every required field must be present and non-empty:
// "ollama" needs just base_url, while "openai" needs api_key.
bool Config::is_configured() const {
  auto s = current();
  if (s->custom_providers.is_array() && !s->custom_providers.empty()) return true;
  const BuiltinProviderKind* kind = find_builtin_provider_kind(s->provider);
  if (!kind) return true;
  json fields = s->provider_config.is_object() && s->provider_config.contains(s->provider)
                    ? s->provider_config.at(s->provider)
                    : json::object();
  if (!fields.is_object()) return false;
  for (std::string_view f : kind->required_fields) {
    auto it = fields.find(std::string(f));
    if (it == fields.end() || is_empty_value(*it)) return false;
  }
  return true;
}

// ---- Image generation API ----

namespace {

// Laying the stored values over the defaults again ensures the keys read by the update exist, even
// if the stored object lacks some.
json image_config_full(const ConfigSettings& s) {
  json cfg = default_image_generation_api();
  if (s.image_generation_api.is_object())
    for (auto it = s.image_generation_api.begin(); it != s.image_generation_api.end(); ++it)
      cfg[it.key()] = it.value();
  return cfg;
}

// Takes its own copy, because the real key is erased from it. Callers get a flag and a masked form
// in its place.
json image_config_masked(json cfg) {
  std::string key = cfg.contains("api_key") ? to_text(cfg["api_key"]) : "";
  cfg.erase("api_key");
  cfg["api_key_set"] = !key.empty();
  cfg["api_key_masked"] = mask_secret(key);
  return cfg;
}

}  // namespace

json Config::get_image_generation_api_config(bool include_secret) const {
  json cfg = image_config_full(*current());
  return include_secret ? cfg : image_config_masked(std::move(cfg));
}

// Merges the known keys over the stored ones, normalises the whole result and saves it through
// modify(). Unknown keys are skipped silently. The answer is the masked form, and it is returned
// only once the file has been written.
json Config::update_image_generation_api_config(const json& updates) {
  static const char* const kKeys[] = {"size",    "model",    "api_key",      "enabled",
                                      "quality", "base_url", "output_format"};
  json result;
  modify([&](ConfigSettings& s) {
    json cfg = image_config_full(s);
    // Must be taken before the loop overwrites base_url. It is compared further down with the
    // normalised new address, so a blank one counts as the default host.
    const std::string old_origin = origin_of(to_text(cfg["base_url"]));
    bool new_key = false;
    if (updates.is_object()) {
      for (auto it = updates.begin(); it != updates.end(); ++it) {
        const std::string& key = it.key();
        if (std::none_of(std::begin(kKeys), std::end(kKeys), [&](const char* k) { return key == k; }))
          continue;
        json value = it.value();
        if (value.is_string()) value = trim(value.get<std::string>());
        // An empty key means "keep the stored one", since clients are normally shown just the
        // masked form. Other fields sent empty fall back to their defaults below.
        if (key == "api_key" && value.is_string() && value.get<std::string>().empty()) continue;
        if (key == "api_key") new_key = true;
        cfg[key] = value;
      }
    }
    const json defaults = default_image_generation_api();
    cfg["enabled"] = to_bool(cfg["enabled"]);
    // Trailing slashes are cut, so a path ending in "v1//" ends in "v1".
    std::string base_url = to_text(cfg["base_url"]);
    while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
    cfg["base_url"] = base_url.empty() ? defaults["base_url"].get<std::string>() : base_url;
    for (const char* key : {"model", "size", "quality"}) {
      std::string v = to_text(cfg[key]);
      cfg[key] = v.empty() ? defaults[key].get<std::string>() : v;
    }
    std::string format = to_lower(to_text(cfg["output_format"]));
    cfg["output_format"] = format.empty() ? "png" : format;
    // The stored key belongs to the host it was given for: a move to another origin without
    // a new key drops it, so it is never sent to the new host.
    if (!new_key && origin_of(to_text(cfg["base_url"])) != old_origin) cfg["api_key"] = "";
    s.image_generation_api = cfg;
    result = image_config_masked(cfg);
  });
  return result;
}

// ---- Outbound proxy ----

json Config::get_proxy_config() const { return current()->proxy; }

// Replaces the whole proxy object, so keys other than these three do not survive.
void Config::update_proxy_config(bool enabled, const std::string& http_proxy,
                                 const std::string& https_proxy) {
  modify([&](ConfigSettings& s) {
    s.proxy = {{"enabled", enabled}, {"http_proxy", http_proxy}, {"https_proxy", https_proxy}};
  });
}

// Empty unless the proxy is enabled; `enabled` may also be text such as "yes", as to_bool()
// decides. A blank address sets no variable.
std::map<std::string, std::string> Config::get_proxy_env() const {
  std::map<std::string, std::string> env;
  json proxy = current()->proxy;
  if (!proxy.is_object() || !proxy.contains("enabled") || !to_bool(proxy["enabled"])) return env;
  std::string http = proxy.contains("http_proxy") ? to_text(proxy["http_proxy"]) : "";
  std::string https = proxy.contains("https_proxy") ? to_text(proxy["https_proxy"]) : "";
  // Both spellings are set because programs differ in whether they read the upper-case or the
  // lower-case name.
  if (!http.empty()) env["HTTP_PROXY"] = env["http_proxy"] = http;
  if (!https.empty()) env["HTTPS_PROXY"] = env["https_proxy"] = https;
  return env;
}

// ---- Claude Code user settings ----

std::filesystem::path Config::get_cli_settings_path() const {
  return home_dir() / ".claude" / "settings.json";
}

// Meant for reading alone: an unparsable file gives the same empty object as a missing one, with
// only a warning. update_cli_env() therefore reads the file itself, where it can see the error.
ordered_json Config::read_cli_settings() const {
  auto read = read_cli_settings_file(get_cli_settings_path());
  if (read.error) {
    config_log()->warn("无法解析 CLI settings.json，跳过: {}", *read.error);
    return ordered_json::object();
  }
  // The explicit move is needed because a member of a local is not moved implicitly on return and
  // would be copied.
  return std::move(read.value);
}

void Config::write_cli_settings(const ordered_json& settings) const {
  settings_io::write_settings(get_cli_settings_path(), settings);
}

namespace {

// Falls back when `env` is missing or no object, or the entry is missing or no string. An entry
// that is an empty string counts as set and is returned as it is.
std::string env_entry(const ordered_json& settings, const char* key, const char* fallback) {
  auto env = settings.find("env");
  if (env == settings.end() || !env->is_object()) return fallback;
  auto v = env->find(key);
  if (v == env->end() || !v->is_string()) return fallback;
  return v->get<std::string>();
}

}  // namespace

std::string Config::get_current_model() const {
  return env_entry(read_cli_settings(), "ANTHROPIC_MODEL", kDefaultCliModel);
}

std::string Config::get_current_api_key() const {
  return env_entry(read_cli_settings(), "ANTHROPIC_AUTH_TOKEN", "");
}

void Config::update_cli_model(const std::string& model, const std::optional<std::string>& api_key,
                              const std::optional<std::string>& base_url) const {
  update_cli_env(model, api_key, base_url);
}

// Edits only the given variables and keeps everything else in the file. An absent argument leaves
// its variable alone. An empty api_key is ignored too, whereas an empty model or base_url is
// written as an empty string.
void Config::update_cli_env(const std::optional<std::string>& model, const std::optional<std::string>& api_key,
                            const std::optional<std::string>& base_url) const {
  // Held from the read to the write, so two concurrent updates cannot both start from the same
  // content and lose one of the changes.
  std::lock_guard lock(cli_settings_mu_);
  auto read = read_cli_settings_file(get_cli_settings_path());
  if (read.error) {
    config_log()->warn("无法解析 CLI settings.json，跳过: {}", *read.error);
    // Refusing here protects a file that could not be understood: going on from the empty value
    // would discard the user's other settings.
    throw ConfigError("无法解析 CLI settings.json，未作修改: " + *read.error);
  }
  ordered_json settings = std::move(read.value);
  // A missing `env` is created, but an existing one of another type is refused rather than
  // replaced.
  if (!settings.contains("env")) settings["env"] = ordered_json::object();
  if (!settings["env"].is_object()) throw ConfigError("CLI settings.json 的 env 不是对象，未作修改");
  ordered_json& env = settings["env"];
  if (model) env["ANTHROPIC_MODEL"] = *model;
  if (api_key && !api_key->empty()) env["ANTHROPIC_AUTH_TOKEN"] = *api_key;
  if (base_url) env["ANTHROPIC_BASE_URL"] = *base_url;
  write_cli_settings(settings);
}

// The first call builds the Config, whose constructor loads the file, so it can throw ConfigError.
// Later calls return the existing object without checking the deployment mode again.
Config& config() {
  if (Config* made = find_process_object<Config>()) return *made;
  // The settings module is where the deployment mode is first checked: an invalid
  // DEPLOYMENT_MODE stops the start before any setting is read.
  (void)deployment_mode();
  return process_object<Config>();
}

}  // namespace quorvanel
