// tests/backend/agents/runner_test_util.h: helpers of the runner tests.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "backend/agents/runner_event.h"
#include "backend/agents/structured_cli_call.h"
#include "backend/foundation/settings/config.h"
#include "backend/foundation/remote/exchange_rate_service.h"
#include "backend/foundation/remote/model_pricing_service.h"
#include "backend/projects/task_queue_log_bridge.h"
#include "backend/utils/process_object.h"
#include "tests/support/fake_agent.h"
#include "tests/support/fresh_home.h"
#include "tests/support/test_support.h"

namespace qvtest {

using oj = nlohmann::ordered_json;

// The events a runner emitted, in order (any thread may add).
class EventLog {
 public:
  quorvanel::RunnerEventCallback callback() {
    return [this](const quorvanel::RunnerEvent& e) {
      std::lock_guard lock(mu_);
      events_.push_back(e);
    };
  }
  void clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }
  void add(const quorvanel::RunnerEvent& e) {
    std::lock_guard lock(mu_);
    events_.push_back(e);
  }
  std::vector<quorvanel::RunnerEvent> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.type);
    return out;
  }
  std::vector<quorvanel::RunnerEvent> of_type(const std::string& type) const {
    std::vector<quorvanel::RunnerEvent> out;
    for (const auto& e : events())
      if (e.type == type) out.push_back(e);
    return out;
  }
  // Waits until `count` events of `type` arrived; false when they did not within `limit`.
  bool wait_for(const std::string& type, size_t count = 1,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (of_type(type).size() < count) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  mutable std::mutex mu_;
  std::vector<quorvanel::RunnerEvent> events_;
};

// Waits until `condition` holds; false when it did not within `limit`.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A monotonic clock in seconds that the test moves (for the circuit breakers).
struct ManualClock {
  std::shared_ptr<std::atomic<double>> now = std::make_shared<std::atomic<double>>(1000.0);
  std::function<double()> fn() const {
    return [now = now] { return now->load(); };
  }
  void advance(double seconds) const { now->store(now->load() + seconds); }
};

// Prices and exchange rates from the built-in tables: no test reaches the network.
// The structured CLI call's events through the task log bridge, as start-up wires them.
inline void use_structured_call_bridge() {
  using quorvanel::StructuredEventCallback;
  quorvanel::make_process_object<quorvanel::StructuredCallHooks>(quorvanel::StructuredCallHooks{
      .emit_log = [](const StructuredEventCallback& cb, const std::string& level, const std::string& message,
                     const nlohmann::ordered_json& data) { quorvanel::emit_task_log(cb, level, message, data); },
      .emit_messages = [](const nlohmann::ordered_json& messages,
                          const StructuredEventCallback& cb) { quorvanel::emit_cli_json_schema_events(messages, cb); },
      .emit_raw = [](const std::string& raw, const StructuredEventCallback& cb) {
        quorvanel::emit_cli_json_schema_events(quorvanel::CliRawTextResult{raw}, cb);
      }});
}

inline void use_offline_prices() {
  quorvanel::make_process_object<quorvanel::ExchangeRateService>(
      quorvanel::ExchangeRateSettings{.url = [] { return std::string(); }});
  quorvanel::make_process_object<quorvanel::ModelPricingService>(
      quorvanel::PricingSettings{.price_list_url = [] { return std::string(); }});
}

// Puts provider instances into the global settings, the one with `selected` id selected.
inline void set_provider_instances(const nlohmann::json& instances, const std::string& selected) {
  quorvanel::config().modify([&](quorvanel::ConfigSettings& s) {
    s.custom_providers = instances;
    s.provider = "custom";
    s.selected_custom_id = selected;
  });
}

// A provider instance record: id, type, name and the `extra` fields.
inline oj provider_instance(const std::string& id, const std::string& type, const std::string& name,
                            const oj& extra = oj::object()) {
  oj instance = {{"id", id}, {"type", type}, {"name", name}};
  for (auto it = extra.begin(); it != extra.end(); ++it) instance[it.key()] = it.value();
  return instance;
}

// The global settings hold `instance` alone, selected.
inline void use_only_instance(const oj& instance) {
  set_provider_instances(nlohmann::json::array({nlohmann::json::parse(instance.dump())}),
                         instance["id"].get<std::string>());
}

// The arguments of the fake tool's last start without the program; with `option`, the value
// after it as `placeholder` (a temporary path). The session's MCP server file after
// "--mcp-config" is always "<mcp>".
inline std::vector<std::string> recorded_args(const FakeAgent& agent, std::string_view option = {},
                                              const std::string& placeholder = {}) {
  std::vector<std::string> args;
  oj argv = agent.record()["argv"];
  for (size_t i = 1; i < argv.size(); ++i)
    args.push_back(!option.empty() && argv[i - 1] == option ? placeholder
                   : argv[i - 1] == "--mcp-config"            ? std::string("<mcp>")
                                                              : argv[i].get<std::string>());
  return args;
}

// The pinned file MCP server installed under `prefix` as npm installs a package globally (its
// program in prefix/bin, a link to the package's script) and prefix/bin put first on the PATH
// while the result lives; the program's path in `program`.
inline std::unique_ptr<EnvGuard> install_filesystem_mcp_server(const std::filesystem::path& prefix,
                                                               std::filesystem::path& program) {
  namespace fs = std::filesystem;
  const fs::path package = prefix / "lib" / "node_modules" / "@modelcontextprotocol" / "server-filesystem";
  write_file(package / "package.json", R"({"name": "@modelcontextprotocol/server-filesystem", "version": "2026.8.31"})");
  write_file(package / "dist" / "index.js", "#!/usr/bin/env node\n");
  fs::permissions(package / "dist" / "index.js", fs::perms::owner_all);
  fs::create_directories(prefix / "bin");
  program = prefix / "bin" / "mcp-server-filesystem";
  fs::create_symlink(package / "dist" / "index.js", program);
  const char* path = std::getenv("PATH");
  return std::make_unique<EnvGuard>("PATH", (prefix / "bin").string() + ":" + (path ? path : ""));
}

// How many entries of `dir` have names that start with `prefix` (what a run must remove).
inline size_t entries_named(const std::filesystem::path& dir, std::string_view prefix) {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.path().filename().string().rfind(prefix, 0) == 0) ++n;
  return n;
}

// The ids every agent tool's child gets, as the tests set them up: the trace, the project
// registered for the project folder, the chat window.
inline constexpr const char* kToolTraceId = "trc-0123abcd-ef0123";
inline constexpr const char* kToolProjectId = "abcd1234";
inline constexpr const char* kToolWindowId = "win_0123456789ab";
// Registers `project` as the project kToolProjectId.
inline void register_tool_project(const std::filesystem::path& project) {
  write_file(home() / ".kelvory" / "projects.json",
             oj{{kToolProjectId, {{"name", "demo"}, {"path", project.string()}}}}.dump());
}
// The child's environment holds those ids and no CLAUDECODE.
inline void expect_tool_ids(const oj& env) {
  EXPECT_FALSE(env.contains("CLAUDECODE"));
  EXPECT_EQ(env["KELVORY_CLI"], "1");
  EXPECT_EQ(env["KELVORY_TRACE_ID"], kToolTraceId);
  EXPECT_EQ(env["QUORVANEL_PROJECT_ID"], kToolProjectId);
  EXPECT_EQ(env["KELVORY_PROJECT_ID"], kToolProjectId);
  EXPECT_EQ(env["QUORVANEL_WINDOW_ID"], kToolWindowId);
  EXPECT_EQ(env["KELVORY_WINDOW_ID"], kToolWindowId);
}

// Lines of Claude Code's stream JSON.
inline oj assistant_line(const std::vector<oj>& blocks, const oj& usage = nullptr, const std::string& session = "") {
  oj message = {{"role", "assistant"}, {"content", oj(blocks)}};
  if (!usage.is_null()) message["usage"] = usage;
  oj line = {{"type", "assistant"}, {"message", message}};
  if (!session.empty()) line["session_id"] = session;
  return line;
}
inline oj text_block(const std::string& text) { return {{"type", "text"}, {"text", text}}; }
inline oj tool_use_block(const std::string& id, const std::string& name, const oj& input) {
  return {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}};
}
inline oj tool_result_line(const std::string& id, const oj& content, bool is_error = false) {
  oj block = {{"type", "tool_result"}, {"tool_use_id", id}, {"content", content}};
  if (is_error) block["is_error"] = true;
  return {{"type", "user"}, {"message", {{"role", "user"}, {"content", oj::array({block})}}}};
}
inline oj result_line(const oj& fields) {
  oj line = {{"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"duration_ms", 1200},
             {"duration_api_ms", 900}, {"num_turns", 1}, {"result", "done"}};
  for (auto it = fields.begin(); it != fields.end(); ++it) line[it.key()] = it.value();
  return line;
}

}  // namespace qvtest
