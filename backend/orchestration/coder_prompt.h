// backend/orchestration/coder_prompt.h: the pieces of a coding agent's prompt that the coding
// session, the post-coder fix loop and the review fixes share: the system prompt `coder.md`
// and the section that states a task's execution contract.
//
// Threads: any; read_coder_system_prompt reads a file (not on the event loop).
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace quorvanel {

// The whole of `coder.md` in the prompts folder (PROMPTS_DIR), as UTF-8. Throws
// std::runtime_error when it cannot be read: no agent runs without its instructions.
std::string read_coder_system_prompt();

// "## 执行合约（必须严格遵守）" with the contract's scope (files, modules) and acceptance
// criteria; "" for a contract that is not an object.
std::string format_exec_contract_section(const nlohmann::ordered_json& contract);

}  // namespace quorvanel
