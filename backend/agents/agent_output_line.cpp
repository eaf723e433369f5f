#include "backend/agents/detail/agent_output_line.h"

#include <utility>

#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"

namespace quorvanel {
namespace {
auto agent_output_line_log() { return get_logger("agent_output_line"); }
}  // namespace

AgentOutputLine read_agent_output_line(std::string_view line, std::string_view tool) {
  AgentOutputLine out;
  if (json_depth_exceeded_at(line, kMaxJsonDepth)) {
    agent_output_line_log()->warn("{} 输出行（{} 字节）的 JSON 嵌套超过 {} 层，已跳过", tool, line.size(),
                                  kMaxJsonDepth);
    out.skipped = true;
    return out;
  }
  auto value = nlohmann::ordered_json::parse(line, nullptr, false);
  if (!value.is_discarded()) out.value = std::move(value);
  return out;
}

}  // namespace quorvanel
