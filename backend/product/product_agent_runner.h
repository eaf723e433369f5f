// backend/product/product_agent_runner.h: ProductAgentRunner, the Claude Code runner of the
// product module's chat windows, and the system prompt that makes the agent a
// product-management assistant.
//
// The prompt tells the agent to write its documents as files into the fixed folders of the
// project's docs folder and its one HTML prototype to docs/prototypes/index.html, because the
// chat gateway, the prototype reference export and the document registry pick the results up
// from there. It shows the last 10 messages of the product chat history
// (product_data::load_conversations, which lays out the product folders), each cut to its
// first 200 characters.
//
//   ProductAgentRunner runner(project_dir);
//   std::string prompt = runner._build_product_system_prompt();
//   std::string same = product_management_system_prompt(project_dir);  // without a runner
//
// Threads: as CLIAgentRunner; building the prompt reads files (any thread but the event loop).
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "backend/agents/cli_runner.h"

namespace quorvanel {

// How much of the product history the prompt shows.
inline constexpr size_t PRODUCT_PROMPT_HISTORY_MESSAGES = 10;
inline constexpr size_t PRODUCT_PROMPT_MESSAGE_CHARS = 200;

class ProductAgentRunner : public CLIAgentRunner {
 public:
  using CLIAgentRunner::CLIAgentRunner;

  // The system prompt of a product chat; reads only the project folder of the runner. Throws
  // what laying out the product folders throws (folder and write errors).
  std::string _build_product_system_prompt() const;
};

// The same prompt for a project folder, without making a runner (the chat gateway gives it to
// the product windows' runners).
std::string product_management_system_prompt(const std::filesystem::path& project_dir);

}  // namespace quorvanel
