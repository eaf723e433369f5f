// tests/backend/issues/analysis_test_util.h: what the analysis and bug suites share: the
// scenarios of the fake agent tool that answer a one-shot run, and its recorded argv.
#pragma once

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/fake_agent.h"

namespace quorvanel::issues_test {

// A Claude Code one-shot run whose final answer is `text`.
inline nlohmann::ordered_json claude_answer(const std::string& text) {
  using oj = nlohmann::ordered_json;
  oj assistant = {{"type", "assistant"},
                  {"message", {{"role", "assistant"}, {"content", oj::array({{{"type", "text"}, {"text", text}}})}}}};
  oj result = {{"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"duration_ms", 10},
               {"num_turns", 1},   {"result", text}};
  return oj{{"steps", oj::array({qvtest::out_step(assistant), qvtest::out_step(result)})}};
}

// A Codex run whose final message is `text`.
inline nlohmann::ordered_json codex_answer(const std::string& text) {
  using oj = nlohmann::ordered_json;
  return oj{{"steps", oj::array({qvtest::out_step(
                          {{"type", "item.completed"}, {"item", {{"type", "agent_message"}, {"text", text}}}})})}};
}

inline std::vector<std::string> recorded_argv(const qvtest::FakeAgent& agent) {
  std::vector<std::string> args;
  const auto record = agent.record();
  if (record.is_object() && record.contains("argv"))
    for (const auto& a : record["argv"]) args.push_back(a.get<std::string>());
  return args;
}

inline bool has_arg(const std::vector<std::string>& args, const std::string& arg) {
  return std::find(args.begin(), args.end(), arg) != args.end();
}

// The value after `flag`, "" when the flag is missing.
inline std::string arg_after(const std::vector<std::string>& args, const std::string& flag) {
  auto it = std::find(args.begin(), args.end(), flag);
  return it == args.end() || it + 1 == args.end() ? "" : *(it + 1);
}

}  // namespace quorvanel::issues_test
