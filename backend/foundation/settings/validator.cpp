#include "backend/foundation/settings/validator.h"

#include <nlohmann/json.hpp>


#include "backend/utils/logger_config.h"
#include "backend/utils/pcre_pattern.h"
#include "backend/foundation/ports/port_manager.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"

namespace quorvanel {
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

ojson disabled() { return ojson{{"enabled", false}}; }

ojson npm_run(const std::string& script) {
  return ojson{{"enabled", true}, {"command", {"npm", "run", script}}};
}

std::optional<int> first_number(const Pattern& pattern, const std::string& text) {
  auto m = pattern.search(text);
  if (!m || (*m)[1].empty() || (*m)[1].size() > 9) return std::nullopt;
  return std::stoi((*m)[1]);
}

}  // namespace

ojson detect_validation_commands(const fs::path& project_dir) {
  ojson none{{"lint", disabled()},
             {"build", disabled()},
             {"playwright", {{"enabled", false}, {"tests", ojson::array()}}}};
  std::optional<std::string> text;
  for (const auto& dir : {project_dir, project_dir / "frontend", project_dir / "app", project_dir / "src"}) {
    std::error_code ec;
    if (fs::is_regular_file(dir / "package.json", ec)) {
      text = read_text_file(dir / "package.json");
      break;
    }
  }
  if (!text) return none;
  auto pkg = parse_json(*text);
  if (!pkg) {
    get_logger("validator")->warn("package.json 解析失败，跳过验证命令检测: {}", project_dir.string());
    return none;
  }
  nlohmann::json scripts = nlohmann::json::object();
  if (pkg->is_object() && pkg->contains("scripts") && (*pkg)["scripts"].is_object())
    scripts = (*pkg)["scripts"];
  auto has = [&](const char* name) { return scripts.contains(name); };

  ojson lint = disabled();
  for (const char* name : {"lint", "lint:fix", "eslint", "tsc"})
    if (has(name)) {
      lint = npm_run(name);
      break;
    }

  ojson build = disabled();
  for (const char* name : {"build", "build:prod", "build:production"})
    if (has(name)) {
      build = npm_run(name);
      break;
    }
  if (build == disabled()) {
    for (const auto& [name, value] : scripts.items()) {
      if (!value.is_string()) continue;
      const auto& s = value.get_ref<const std::string&>();
      if (s.find("vite build") != std::string::npos || s.find("next build") != std::string::npos) {
        build = npm_run("build");
        break;
      }
    }
  }

  ojson url = nullptr;
  if (auto alloc = load_project_allocated_ports(project_dir)) {
    for (const auto& [svc, port] : *alloc)
      if (svc == "frontend") url = "http://localhost:" + std::to_string(port);
  }
  if (url.is_null()) {
    std::optional<int> port;
    static const Pattern vite_port("port:\\s*([0-9]+)");
    auto vite = read_text_file(project_dir / "frontend" / "vite.config.js");
    if (!vite) vite = read_text_file(project_dir / "vite.config.js");
    if (vite) port = first_number(vite_port, *vite);
    if (auto dev = scripts.find("dev"); dev != scripts.end() && dev->is_string()) {
      const auto& s = dev->get_ref<const std::string&>();
      static const Pattern dev_port("--port[=\\s]+([0-9]+)");
      if (s.find("vite") != std::string::npos)
        if (auto p = first_number(dev_port, s)) port = p;
    }
    if (port) url = "http://localhost:" + std::to_string(*port);
  }
  return ojson{{"lint", lint},
               {"build", build},
               {"playwright", {{"enabled", false}, {"url", url}, {"tests", ojson::array()}}}};
}

}  // namespace quorvanel
