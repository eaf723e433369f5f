// backend/workspace/mcp_health_probe.h: whether a configured MCP server looks usable, without
// starting it.
//
// A local server (a `command`, type "stdio") is healthy when its command is found on the
// enriched search path (the platform server also needs its script); a remote server (type
// "http", "sse", "streamable_http", "streamable-http") when one HEAD request to its `url`,
// with its `headers`, redirects followed, answers a status below 500. Placeholders
// "${NAME}" in the entry's strings are filled from the server's own secret values first
// (never from the process environment). Error texts never carry those secret values.
//
// Threads: any thread but the event loop (the HEAD request blocks for up to the time-out).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>

namespace quorvanel {

struct McpProbeOptions {
  // The whole HEAD request to a remote server.
  std::chrono::milliseconds remote_timeout{std::chrono::seconds(10)};
};

// {"healthy": bool, "tools": [names], "error": text or null}. `secret_env` is the server's
// stored secret environment (an object; anything else counts as none). Never throws.
nlohmann::ordered_json probe_mcp_server(const nlohmann::ordered_json& entry, const nlohmann::ordered_json& secret_env,
                                        const McpProbeOptions& options = {});

// `entry` with every "${NAME}" inside its string values (at any depth) replaced by the string
// `secret_env[NAME]`; placeholders without a value stay.
nlohmann::ordered_json fill_secret_placeholders(const nlohmann::ordered_json& entry,
                                                const nlohmann::ordered_json& secret_env);

}  // namespace quorvanel
