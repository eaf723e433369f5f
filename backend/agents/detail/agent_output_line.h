// backend/agents/detail/agent_output_line.h: one output line of an agent tool read as JSON,
// shared by the Claude Code, Codex and Gemini runners.
//
// Threads: any thread (no shared state).
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

namespace quorvanel {

struct AgentOutputLine {
  // The line's JSON value; nullopt when the line holds no JSON (or is skipped).
  std::optional<nlohmann::ordered_json> value;
  // The line nests deeper than kMaxJsonDepth: it is skipped whole, neither JSON nor text.
  bool skipped = false;
};

// Reads one line of `tool`'s output ("Claude Code", "Codex", "Gemini"). A line that nests
// deeper than kMaxJsonDepth is not parsed: it comes back skipped, with a warning in the log.
AgentOutputLine read_agent_output_line(std::string_view line, std::string_view tool);

}  // namespace quorvanel
