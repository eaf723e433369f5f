#include "backend/runtime/hardware/device_tools.h"

#include "backend/utils/text_util.h"

namespace quorvanel {

http::Task<DeviceCommandResult> run_device_command(const DeviceToolsHost& host, std::vector<std::string> argv,
                                                   std::chrono::milliseconds timeout, std::string timeout_text) {
  DeviceCommandResult result;
  if (argv.empty()) co_return result;
  const MobileHost tools = host.tools;
  const std::string program = argv[0];
  auto job = [tools, argv, timeout]() -> std::optional<ToolOutput> {
    if (argv[0].find('/') == std::string::npos && !find_tool(argv[0], tool_environment(tools, {}))) return std::nullopt;
    return run_tool_call(tools, ToolCall{.argv = argv, .timeout = timeout});
  };
  const std::optional<ToolOutput> out = co_await http::run_blocking(job);
  if (!out || !out->started) {
    result.text = "命令未找到: " + program;
  } else if (out->timed_out) {
    result.text = timeout_text;
  } else if (out->exit_code == 0) {
    result.ok = true;
    result.text = trim(out->out);
  } else {
    result.text = trim(out->err).empty() ? trim(out->out) : trim(out->err);
  }
  co_return result;
}

}  // namespace quorvanel
