// The configuration check before build and up, and the loopback binding of published ports.
#include <fmt/format.h>

#include "backend/runtime/compose_runtime.h"
#include "backend/utils/text_util.h"

namespace quorvanel {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// Plain substring test, so any directory in front of the socket name matches.
bool compose_is_socket(const std::string& source) { return source.find("docker.sock") != std::string::npos; }

// A bind source as a path, or nullopt for a named volume.
std::optional<fs::path> compose_bind_source(const ordered_json& volume) {
  // Stays empty for an entry that is neither a string nor an object, and an empty source ends as
  // nullopt below.
  std::string source;
  if (volume.is_string()) {
    const std::string entry = volume.get<std::string>();
    // Short form is "source:target[:mode]": "./data:/var/lib/x" gives "./data", while
    // "dbdata:/var/lib/x" gives "dbdata", which the first-character test below rejects as a volume
    // name.
    const size_t colon = entry.find(':');
    if (colon == std::string::npos) return std::nullopt;  // an anonymous volume
    source = entry.substr(0, colon);
  } else if (volume.is_object()) {
    // Long form without a "type" counts as a named volume, so its source is not looked at here.
    if (volume.value("type", std::string("volume")) != "bind") return std::nullopt;
    source = volume.value("source", std::string());
  }
  if (source.empty()) return std::nullopt;
  if (source[0] == '/' || source[0] == '.' || source[0] == '~' || source[0] == '$') return fs::path(source);
  return std::nullopt;
}

// Compares component by component, so "/srv/app2" is not inside "/srv/app" although the text is a
// prefix. Both paths are normalised by text alone, without touching the disk, so neither has to
// exist; a path equal to the root counts as inside.
bool compose_inside(const fs::path& path, const fs::path& root) {
  const auto p = path.lexically_normal();
  const auto r = root.lexically_normal();
  auto pi = p.begin();
  for (auto ri = r.begin(); ri != r.end(); ++ri, ++pi) {
    // A root written with a trailing slash ends in an empty component, which has no counterpart to
    // match in the path.
    if (ri->empty()) continue;
    if (pi == p.end() || *pi != *ri) return false;
  }
  return true;
}

// The parts of a short port entry split at colons outside "${...}".
std::vector<std::string> compose_port_parts(const std::string& entry) {
  // Starts with one empty part, so the result has at least one element, even for an empty entry.
  std::vector<std::string> parts(1);
  int depth = 0;
  for (size_t i = 0; i < entry.size(); ++i) {
    const char c = entry[i];
    // "${PORT:-8080}:80" raises the depth to 1 at "${", keeps the colon of ":-", drops back to 0
    // at "}" and splits at the next colon, giving "${PORT:-8080}" and "80".
    if (c == '$' && i + 1 < entry.size() && entry[i + 1] == '{') ++depth;
    if (c == '}' && depth > 0) --depth;
    if (c == ':' && depth == 0) {
      parts.emplace_back();
      continue;
    }
    parts.back() += c;
  }
  return parts;
}

}  // namespace

ComposeSafetyReport check_compose_safety(const ordered_json& compose, const fs::path& project_dir) {
  ComposeSafetyReport report;
  // The key must be known to exist before the lookup, because operator[] on a const json object
  // requires it. A document without a services object gives an empty report.
  if (!compose.is_object() || !compose.contains("services") || !compose["services"].is_object()) return report;
  for (auto it = compose["services"].begin(); it != compose["services"].end(); ++it) {
    const std::string& name = it.key();
    const auto& service = it.value();
    if (!service.is_object()) continue;
    if (service.contains("privileged") && service["privileged"] == true)
      report.errors.push_back(fmt::format("服务 {} 要求 privileged 特权模式", name));
    if (service.contains("volumes") && service["volumes"].is_array()) {
      for (const auto& volume : service["volumes"]) {
        // A short entry is searched whole, its container side included; a long entry only by its
        // source.
        const std::string text = volume.is_string() ? volume.get<std::string>() : volume.value("source", std::string());
        if (compose_is_socket(text)) {
          report.errors.push_back(fmt::format("服务 {} 挂载了 Docker socket（{}）", name, text));
          // A socket mount is reported once as an error, without a second warning for lying
          // outside the project.
          continue;
        }
        auto source = compose_bind_source(volume);
        if (!source) continue;
        // With project_dir "/srv/app", "../data" becomes "/srv/app/../data", which normalises to
        // "/srv/data" and is warned about; "./data" stays inside.
        const fs::path absolute = source->is_absolute() ? *source : project_dir / *source;
        // Sources starting with "~" or "$" are expanded elsewhere, so their real location is
        // unknown here and they are warned about regardless. Index 0 exists because
        // compose_bind_source rejects empty sources.
        if (source->string()[0] == '~' || source->string()[0] == '$' || !compose_inside(absolute, project_dir))
          report.warnings.push_back(fmt::format("服务 {} 绑定挂载了项目目录以外的路径 {}", name, source->string()));
      }
    }
    if (service.contains("cap_add") && service["cap_add"].is_array() && !service["cap_add"].empty())
      report.warnings.push_back(fmt::format("服务 {} 申请了额外的内核权限 cap_add: {}", name, service["cap_add"].dump()));
    if (service.contains("devices") && service["devices"].is_array() && !service["devices"].empty())
      report.warnings.push_back(fmt::format("服务 {} 映射了宿主机设备 devices: {}", name, service["devices"].dump()));
    if (service.value("pid", std::string()) == "host")
      report.warnings.push_back(fmt::format("服务 {} 使用宿主机进程命名空间 pid: host", name));
    if (service.value("network_mode", std::string()) == "host")
      report.warnings.push_back(fmt::format("服务 {} 使用宿主机网络 network_mode: host", name));
  }
  return report;
}

std::optional<ordered_json> bind_compose_ports_to_loopback(const ordered_json& compose) {
  if (!compose.is_object() || !compose.contains("services") || !compose["services"].is_object()) return std::nullopt;
  // Edits go into a copy; the caller's document stays as it was.
  ordered_json out = compose;
  bool changed = false;
  for (auto& [name, service] : out["services"].items()) {
    if (!service.is_object() || !service.contains("ports") || !service["ports"].is_array()) continue;
    for (auto& entry : service["ports"]) {
      if (entry.is_number_integer()) {
        entry = "127.0.0.1::" + std::to_string(entry.get<int>());
        changed = true;
      } else if (entry.is_string()) {
        const std::string text = entry.get<std::string>();
        const auto parts = compose_port_parts(text);
        if (parts.size() == 1) entry = "127.0.0.1::" + text;
        else if (parts.size() == 2) entry = "127.0.0.1:" + text;
        else continue;  // an address of the user's choice
        changed = true;
      } else if (entry.is_object() && !entry.contains("host_ip")) {
        // Only a missing host_ip is filled in; one already present is kept whatever its value.
        entry["host_ip"] = "127.0.0.1";
        changed = true;
      }
    }
  }
  // nullopt covers both a document without services and one whose ports needed no edit.
  if (!changed) return std::nullopt;
  return out;
}

}  // namespace quorvanel
