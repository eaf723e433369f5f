/*
 * Runs a project's tests or probes its server and hands the outcome back as text. Both functions
 * use the caller's command or address when given; otherwise they pick one from files in the
 * project folder, and when none is found they return a message in place of a result.
 */
#include "backend/issues/testing.h"

#include "backend/foundation/ports/port_manager.h"
#include "backend/issues/shell.h"
#include "backend/issues/testing_helpers.h"
#include "backend/utils/curl_client.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/text_util.h"

namespace quorvanel {
namespace fs = std::filesystem;

std::string run_tests(const fs::path& project_dir, const std::optional<std::string>& test_command) {
  if (test_command) return shell::run_command(project_dir, *test_command, 120, false);
  std::error_code ec;
  if (fs::exists(project_dir / "package.json", ec)) {
    // Only vitest takes --run; jest refuses it and node takes it for a file.
    std::string script;
    // A file that is unreadable, malformed or without a test script leaves `script` empty, so npm
    // test runs without extra arguments.
    if (auto text = read_text_file(project_dir / "package.json"))
      if (auto pkg = parse_json(*text); pkg && pkg->is_object() && pkg->contains("scripts") && (*pkg)["scripts"].is_object())
        if (auto it = (*pkg)["scripts"].find("test"); it != (*pkg)["scripts"].end() && it->is_string()) script = it->get<std::string>();
    std::vector<std::string> command{"npm", "test"};
    // npm passes what follows "--" to the script and takes options before it for itself.
    if (script_test_tool(script) == "vitest") command.insert(command.end(), {"--", "--run"});
    return shell::run_command(project_dir, command, 120);
  }
  if (fs::exists(project_dir / "pytest.ini", ec) || fs::exists(project_dir / "pyproject.toml", ec))
    return shell::run_command(project_dir, std::vector<std::string>{pytest_interpreter(), "-m", "pytest", "-x"}, 120);
  return "未检测到测试框架，请指定测试命令";
}

std::string check_server(const fs::path& project_dir, const std::optional<std::string>& url) {
  std::string address;
  if (url) {
    address = *url;
  } else {
    auto ports = load_project_allocated_ports(project_dir);
    std::optional<int> port;
    if (ports) {
      // The outer loop sets the preference: with backend 8001 and frontend 3001 allocated, 3001 is
      // probed whatever their order in the list.
      for (const char* service : {"frontend", "backend"}) {
        for (const auto& [name, value] : *ports)
          if (name == service) port = value;
        if (port) break;
      }
    }
    if (!port) return "未找到 allocated-ports.json 中的 frontend/backend 端口";
    address = "http://localhost:" + std::to_string(*port);
  }
  std::string lower = to_lower(address);
  if (lower.rfind("http://", 0) != 0 && lower.rfind("https://", 0) != 0)
    return "执行失败: 只能检查 http 或 https 地址: " + address;
  CurlClient client;
  CurlRequest request;
  request.url = address;
  request.protocols = "http,https";
  request.total_timeout = std::chrono::seconds(10);
  request.connect_timeout = std::chrono::seconds(10);
  request.discard_body = true;
  CurlResponse response = client.perform(request);
  if (!response.ok()) return "000\n[" + response.message() + "]";
  return std::to_string(response.status);
}

}  // namespace quorvanel
