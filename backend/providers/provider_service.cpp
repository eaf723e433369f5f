#include "backend/providers/provider_service.h"

#include <nlohmann/json.hpp>

#include <atomic>

#include "backend/agents/codex_endpoint.h"
#include "backend/foundation/remote/vendor_api_client.h"
#include "backend/foundation/settings/config.h"
#include "backend/foundation/settings/provider_instances.h"
#include "backend/foundation/settings/provider_utils.h"
#include "backend/utils/cli_path_finder.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/subprocess_utils.h"
#include "backend/utils/text_util.h"
#include "backend/utils/utf8.h"

namespace quorvanel::provider_service {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

const NamedLogger provider_log{"provider_service"};

std::atomic<std::chrono::milliseconds::rep> g_probe_timeout_ms{30000};

constexpr std::chrono::seconds kGeminiVersionTimeout{10};
constexpr size_t kVersionOutputBytes = 4096;
constexpr size_t kLoggedBaseChars = 50;

Outcome refused(std::string error) { return {false, "", std::move(error)}; }

// Runs a change of the settings; a refusal of the store (or a save it could not make) is the
// outcome's error, and the settings are unchanged then.
template <class F>
Outcome settings_change(const char* what, F&& change) {
  try {
    return change();
  } catch (const ConfigValueError& e) {
    return refused(e.what());
  } catch (const std::exception& e) {
    provider_log()->warn("{} 失败: {}", what, e.what());
    return refused(e.what());
  }
}

std::string strategy_refusal() {
  std::string names;
  for (std::string_view s : VALID_FALLBACK_STRATEGIES) names += (names.empty() ? "" : ", ") + std::string(s);
  return "策略必须是 " + names + " 之一";
}

bool valid_strategy(const std::string& strategy) {
  for (std::string_view s : VALID_FALLBACK_STRATEGIES)
    if (s == strategy) return true;
  return false;
}

// The first member that names no stored instance, refused; "" when all do.
std::string member_refusal(const std::vector<std::string>& providers) {
  auto settings = provider_instances();
  for (const auto& pid : providers)
    if (!settings.get_provider_instance(pid)) return "Provider 实例 '" + pid + "' 不存在";
  return "";
}

// ---- the HTTP probes ----

struct ProbeTexts {
  const char* status;
  const char* timeout;
  const char* unreachable;
  const char* other;
};

constexpr ProbeTexts kMessagesTexts{"Anthropic API 检查失败: HTTP ", "Anthropic API 连接超时（30秒）",
                                    "无法连接到 Anthropic API 端点: ", "Anthropic API 测试失败: "};
constexpr ProbeTexts kChatTexts{"Codex 检查失败: HTTP ", "OpenAI API 连接超时（30秒）", "无法连接到 API 端点: ",
                                "OpenAI API 测试失败: "};
constexpr ProbeTexts kResponsesTexts{"Codex Responses API 检查失败: HTTP ", "Codex Responses API 连接超时（30秒）",
                                     "无法连接到 Codex Responses API 端点: ", "Codex Responses API 测试失败: "};
constexpr ProbeTexts kGeminiTexts{"Gemini API 检查失败: HTTP ", "Gemini API 连接超时（30秒）",
                                  "无法连接到 Gemini API 端点: ", "Gemini API 测试失败: "};

constexpr const char* kCodexGatewayRefusal =
    "Codex 自定义端点兼容性检查失败：该端点通过了普通 OpenAI Chat Completions 检查，但不兼容 Codex CLI 运行时所需的 "
    "Responses API。";

// "" when the probe passed, else its text.
std::string run_probe(VendorProbeApi api, std::string url, const std::string& key, const std::string& model,
                      const ProbeTexts& texts) {
  VendorProbe probe{.api = api, .url = std::move(url), .api_key = key, .model = model,
                    .timeout = std::chrono::milliseconds(g_probe_timeout_ms.load())};
  const VendorProbeResult r = probe_vendor(probe);
  if (r.passed()) return "";
  switch (r.failure) {
    case CurlFailure::kNone: return texts.status + std::to_string(r.status) + ": " + r.detail;
    case CurlFailure::kTimeout:
    case CurlFailure::kIdleTimeout: return texts.timeout;
    case CurlFailure::kConnect:
    case CurlFailure::kResolve: return texts.unreachable + r.error;
    default: return texts.other + r.error;
  }
}

// "" when the type's vendor API accepted the key, else the reason.
std::string http_probe(const std::string& type, const std::string& model, const std::string& key,
                       const std::string& base_url) {
  if (type == "codex" || type == "openai") {
    std::string failed =
        run_probe(VendorProbeApi::kChatCompletions, chat_completions_probe_url(base_url), key, model, kChatTexts);
    if (!failed.empty() || !is_codex_custom_base_url(base_url)) return failed;
    failed = run_probe(VendorProbeApi::kResponses, codex_responses_url(base_url), key, model, kResponsesTexts);
    return failed.empty() ? failed : kCodexGatewayRefusal + failed;
  }
  if (type == "gemini")
    return run_probe(VendorProbeApi::kGenerateContent, generate_content_probe_url(base_url, model), key, model,
                     kGeminiTexts);
  return run_probe(VendorProbeApi::kMessages, messages_probe_url(base_url), key, model, kMessagesTexts);
}

// ---- the agent tool ----

// "" when the type's agent tool is there, else the reason.
std::string tool_check(const std::string& type, bool runtime_supported) {
  if (!runtime_supported) return type + " 暂不支持作为 Agent 运行时";
  if (type == "codex" || type == "openai")
    return find_codex_cli() ? "" : "Codex CLI 未安装。请运行: npm install -g @openai/codex";
  if (type == "gemini")
    return find_gemini_cli() ? "" : "Gemini CLI 未安装。请运行: npm install -g @google/gemini-cli";
  return find_claude_cli() ? "" : "Claude CLI 未安装。请运行: npm install -g @anthropic-ai/claude-code";
}

json gemini_version(const std::string& path) {
  try {
    ChildOptions options{.timeout = kGeminiVersionTimeout, .kill_grace = std::chrono::seconds(1)};
    options.max_capture_bytes = kVersionOutputBytes;
    const CommandResult r = run_command({path, "--version"}, subprocess_options(std::move(options)));
    if (r.timed_out) return nullptr;
    std::string text = trim(r.stdout_text);
    if (text.empty()) text = trim(r.stderr_text);
    return text.empty() ? json(nullptr) : json(text);
  } catch (const std::exception& e) {
    provider_log()->debug("gemini --version 失败: {}", e.what());
    return nullptr;
  }
}

void add_tool_details(ojson& out, const std::string& type, bool with_codex_path) {
  if (type == "codex" || type == "openai") {
    if (!with_codex_path) return;
    auto path = find_codex_cli();
    out["codex_path"] = json_or_null<json>(path);
    return;
  }
  if (type == "gemini") {
    auto path = find_gemini_cli();
    out["gemini_path"] = json_or_null<json>(path);
    out["cli_version"] = path ? gemini_version(*path) : json(nullptr);
    return;
  }
  out["claude_path"] = nullptr;
  out["cli_version"] = nullptr;
  out["cli_upgrade_hint"] = nullptr;
  if (!check_cli_installed().first) return;
  auto path = find_claude_cli();
  if (!path) return;
  out["claude_path"] = *path;
  auto version = get_cli_version(*path);
  if (!version) return;
  out["cli_version"] = *version;
  if (auto hint = cli_upgrade_hint(*version)) out["cli_upgrade_hint"] = *hint;
}

struct TestSubject {
  std::string type;
  std::string model;
  std::string key;
  std::string base_url;
  bool stored = false;  // a stored instance: its model and type go into the result
};

// The key of a stored instance, from its type's own key field: api_key for the OpenAI,
// Codex and Gemini types (an auth_token left in such a record is not theirs and never goes
// to their vendor); for the other types auth_token when set, else api_key.
std::string instance_key(const json& instance, const std::string& type) {
  if (type == "codex" || type == "openai" || type == "gemini") return text_field(instance, "api_key");
  std::string key = text_field(instance, "auth_token");
  return key.empty() ? text_field(instance, "api_key") : key;
}

std::string key_for_log(const std::string& key) { return key.empty() ? "未设置" : mask_secret(key); }

std::string base_for_log(const std::string& base) {
  return base.empty() ? "(默认)" : std::string(utf8_prefix(base, kLoggedBaseChars));
}

ojson run_test(const TestSubject& s) {
  const bool supported = provider_utils::is_runtime_supported(s.type);
  ojson out = ojson::object();
  if (s.key.empty()) {
    out = {{"ok", false}, {"api_ok", false}, {"runtime_ok", false}, {"runtime_supported", supported},
           {"error", "未设置 API Key"}};
    return out;
  }
  std::string failed = http_probe(s.type, s.model, s.key, s.base_url);
  if (!failed.empty()) {
    out = {{"ok", false}, {"api_ok", false}, {"runtime_ok", false}, {"runtime_supported", supported},
           {"error", failed}};
  } else {
    const std::string missing = tool_check(s.type, supported);
    out = {{"ok", missing.empty()}, {"api_ok", true}, {"runtime_ok", missing.empty()},
           {"runtime_supported", supported}};
    if (!missing.empty()) {
      out["runtime_error"] = missing;
      out["error"] = missing;
    }
  }
  if (s.stored) {
    out["model"] = s.model;
    out["provider_type"] = s.type;
  }
  if (out["ok"].get<bool>()) add_tool_details(out, s.type, s.stored);
  return out;
}

}  // namespace

void set_connection_test_timeout(std::chrono::milliseconds timeout) { g_probe_timeout_ms = timeout.count(); }

std::optional<std::string> cli_upgrade_hint(const std::string& cli_version) {
  if (check_min_version(cli_version, AUTO_MEMORY_MIN_VERSION)) return std::nullopt;
  return "当前 CLI 版本 " + cli_version + "，建议升级到 " + AUTO_MEMORY_MIN_VERSION +
         "+ 以启用 Auto Memory 功能。运行: claude update";
}

json get_provider_schemas() { return provider_utils::load_provider_schemas(); }

json get_all_provider_instances() { return {{"instances", provider_instances().get_all_provider_instances()}}; }

Outcome create_provider_instance(const std::string& provider_type, const json& settings) {
  if (provider_type.empty()) return refused("缺少 provider 类型");
  return settings_change("创建 provider 实例", [&] {
    return Outcome{true, provider_instances().add_provider_instance(provider_type, settings), ""};
  });
}

Outcome update_provider_instance(const std::string& instance_id, const json& settings) {
  return settings_change("更新 provider 实例", [&] {
    provider_instances().update_provider_instance(instance_id, settings);
    return Outcome{true, "", ""};
  });
}

Outcome delete_provider_instance(const std::string& instance_id) {
  return settings_change("删除 provider 实例", [&] {
    provider_instances().delete_provider_instance(instance_id);
    return Outcome{true, "", ""};
  });
}

Outcome switch_provider_instance(const std::string& instance_id) {
  if (!provider_instances().get_provider_instance(instance_id)) return refused("实例不存在");
  return settings_change("切换 provider 实例", [&] {
    provider_instances().switch_provider_instance(instance_id);
    return Outcome{true, "", ""};
  });
}

json get_all_fallback_groups() { return provider_instances().get_all_fallback_groups(); }

Outcome create_fallback_group(const std::string& name, const std::vector<std::string>& providers,
                              const std::string& strategy) {
  const std::string trimmed = trim(name);
  if (trimmed.empty()) return refused("名称不能为空");
  if (!valid_strategy(strategy)) return refused(strategy_refusal());
  if (std::string bad = member_refusal(providers); !bad.empty()) return refused(bad);
  return settings_change("创建 Fallback 组", [&] {
    return Outcome{true, provider_instances().add_fallback_group(trimmed, providers, strategy), ""};
  });
}

Outcome update_fallback_group(const std::string& group_id, const std::optional<std::string>& name,
                              const std::optional<std::vector<std::string>>& providers,
                              const std::optional<std::string>& strategy) {
  if (!provider_instances().get_fallback_group(group_id)) return refused("Fallback 组不存在");
  std::optional<std::string> trimmed;
  if (name) {
    trimmed = trim(*name);
    if (trimmed->empty()) return refused("名称不能为空");
  }
  if (strategy && !valid_strategy(*strategy)) return refused(strategy_refusal());
  if (providers) {
    if (std::string bad = member_refusal(*providers); !bad.empty()) return refused(bad);
  }
  return settings_change("更新 Fallback 组", [&] {
    provider_instances().update_fallback_group(group_id, trimmed, providers, strategy);
    return Outcome{true, "", ""};
  });
}

Outcome delete_fallback_group(const std::string& group_id) {
  if (!provider_instances().get_fallback_group(group_id)) return refused("Fallback 组不存在");
  return settings_change("删除 Fallback 组", [&] {
    provider_instances().delete_fallback_group(group_id);
    return Outcome{true, "", ""};
  });
}

ojson test_provider_connection(const std::string& instance_id) {
  auto instance = provider_instances().get_provider_instance(instance_id);
  if (!instance) return ojson{{"ok", false}, {"error", "实例不存在"}};
  TestSubject s{.type = provider_utils::instance_type(*instance),
                .model = text_field(*instance, "model"),
                .key = instance_key(*instance, provider_utils::instance_type(*instance)),
                .base_url = text_field(*instance, "base_url"),
                .stored = true};
  std::string name = text_field(*instance, "name");
  provider_log()->info("测试 provider 实例连接: {} (id={}, type={}, model={}, base={}, key={})",
                       name.empty() ? "未命名" : name, instance_id, s.type, s.model, base_for_log(s.base_url),
                       key_for_log(s.key));
  return run_test(s);
}

ojson test_config_connection(const std::string& model, const std::string& api_key, const std::string& base_url,
                            const std::string& provider_type) {
  TestSubject s{.type = provider_type.empty() ? "claude" : provider_type, .model = model, .key = api_key,
                .base_url = base_url};
  provider_log()->info("测试 provider 配置连接: type={}, model={}, base={}, key={}", s.type, s.model,
                       base_for_log(s.base_url), key_for_log(s.key));
  return run_test(s);
}

}  // namespace quorvanel::provider_service
