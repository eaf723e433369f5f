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
  fs::path package_file;
  for (const auto& dir : {project_dir, project_dir / "frontend", project_dir / "app", project_dir / "src"}) {
    std::error_code ec;
    if (fs::is_regular_file(dir / "package.json", ec)) {
      package_file = dir / "package.json";
      text = read_text_file(package_file);
      if (!text) {
        get_logger("validator")->warn("Failed to parse package.json at {}: {}", package_file.string(), "unreadable");
        return none;
      }
      break;
    }
  }
  if (!text) return none;
  auto pkg = parse_json(*text);
  if (!pkg) {
    get_logger("validator")->warn("Failed to parse package.json at {}: {}", package_file.string(),
                                  "not valid UTF-8 JSON");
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
  // No build script of its own, but a script that bundles with vite or next (often a dev
  // script in watch mode, which never ends): the tool's own one-shot build, never a script
  // that may not exist or may not end.
  if (build == disabled()) {
    for (const auto& [name, value] : scripts.items()) {
      for (const char* tool : {"vite", "next"}) {
        const std::string needle = std::string(tool) + " build";
        if (name.find(needle) != std::string::npos ||
            (value.is_string() && value.get_ref<const std::string&>().find(needle) != std::string::npos)) {
          build = ojson{{"enabled", true}, {"command", {"npx", "--no", tool, "build"}}};
          break;
        }
      }
      if (build != disabled()) break;
    }
  }

  ojson url = nullptr;
  if (auto alloc = load_project_allocated_ports(project_dir)) {
    for (const auto& [svc, port] : *alloc)
      if (svc == "frontend") url = "http://localhost:" + std::to_string(port);
  }
  if (url.is_null()) {
    std::optional<int> port;
    // "port" with an optional quote, then a colon: `port: 5173`, `"port" : 5173`, `'port':5173`.
    static const Pattern vite_port("port[\"']?\\s*:\\s*([0-9]+)");
    auto vite = read_text_file(project_dir / "frontend" / "vite.config.js");
    if (!vite) vite = read_text_file(project_dir / "vite.config.js");
    if (vite) port = first_number(vite_port, *vite);
    if (auto dev = scripts.find("dev"); dev != scripts.end() && dev->is_string()) {
      const auto& s = dev->get_ref<const std::string&>();
      static const Pattern dev_port("--port\\s+([0-9]+)");
      if (s.find("vite") != std::string::npos && s.find("--port") != std::string::npos)
        if (auto p = first_number(dev_port, s)) port = p;
    }
    if (port) url = "http://localhost:" + std::to_string(*port);
  }
  return ojson{{"lint", lint},
               {"build", build},
               {"playwright", {{"enabled", false}, {"url", url}, {"tests", ojson::array()}}}};
}

}  // namespace quorvanel
