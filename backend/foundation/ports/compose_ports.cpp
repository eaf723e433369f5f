/*
 * Finds the host ports a Compose file publishes and reports those that are already taken.
 * `check_startup_port_conflicts` drives the rest: the ports are read from the YAML, with variables
 * resolved from the project's port and env files, and each taken port is looked up with lsof and
 * ps. Errors while reading those files are logged at debug level and leave a shorter list or fewer
 * values instead of reaching the caller, so an empty report may also mean that the file could not
 * be parsed.
 */
#include "backend/foundation/ports/compose_ports.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>

#include <fmt/format.h>

#include "backend/utils/logger_config.h"
#include "backend/utils/pcre_pattern.h"
#include "backend/utils/child_process.h"
#include "backend/foundation/ports/port_owner.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/text_util.h"
#include "backend/utils/project_system_files.h"

namespace quorvanel {
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

// The limit holds for each probe; a taken port can need two of them, so it may cost about ten
// seconds.
constexpr std::chrono::milliseconds kComposeProbeTimeout{5000};

// Standard output of a short system probe (lsof, ps); nullopt when it could not start or ran
// out of time. Standard error is discarded.
std::optional<std::string> run_probe(const std::vector<std::string>& argv) {
  try {
    auto r = run_command(argv, {.stdin_mode = Stdio::kNull, .stderr_mode = Stdio::kNull,
                                .timeout = kComposeProbeTimeout});
    if (r.timed_out) return std::nullopt;
    // The exit status is not checked here, so callers judge a probe by its text alone.
    return r.stdout_text;
  } catch (const SpawnError&) {
    return std::nullopt;
  }
}

const NamedLogger compose_log{"port_manager"};

// A port from a text of digits; nullopt when it does not fit an int.
std::optional<int> digits_to_int(const std::string& s) {
  // Nine digits reach at most 999999999, which fits a 32-bit int, so stoi can't throw for a value
  // out of range.
  if (!all_digits(s) || s.size() > 9) return std::nullopt;
  return std::stoi(s);
}

// Whether a plain (unquoted) YAML scalar reads as a text under YAML 1.1 rules, the way the
// Compose files are read elsewhere: numbers (sexagesimal "22:22" included), booleans, null
// and dates are not texts.
bool plain_scalar_is_text(const std::string& value) {
  // The whole value has to match: 22:22 reads as a base-60 number, while 8000:80 stays a text
  // because 80 is above 59.
  static const Pattern non_text(
      "(?:~|null|Null|NULL|"
      "yes|Yes|YES|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF|"
      "[-+]?0b[0-1_]+|[-+]?0[0-7_]+|[-+]?(?:0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+|"
      "[-+]?[1-9][0-9_]*(?::[0-5]?[0-9])+|"
      "[-+]?(?:[0-9][0-9_]*)\\.[0-9_]*(?:[eE][-+][0-9]+)?|\\.[0-9_]+(?:[eE][-+][0-9]+)?|"
      "[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\\.[0-9_]*|[-+]?\\.(?:inf|Inf|INF)|\\.(?:nan|NaN|NAN)|"
      "[0-9]{4}-[0-9]{2}-[0-9]{2}(?:[Tt ].*)?)");
  // An empty plain scalar is null in YAML, so it is no text either.
  return !value.empty() && !non_text.full_match(value);
}

// yaml-cpp gives the tag "!" to a scalar that was not written plain and "?" to a plain one without
// a tag of its own.
bool is_quoted(const YAML::Node& node) { return node.Tag() == "!"; }

std::optional<int> port_from_text(const std::string& text, const EnvMap& values) {
  if (all_digits(text)) return digits_to_int(text);
  return ComposePortChecks::_resolve_env_port(text, values);
}

}  // namespace

std::string ComposePortChecks::_extract_host_port_str(const std::string& entry) {
  auto open = entry.find("${");
  auto close = entry.find('}');
  // A variable is cut out before the split, since its default holds a colon:
  // "${APP_PORT:-3000}:80" gives "${APP_PORT:-3000}".
  if (open != std::string::npos && close != std::string::npos) return entry.substr(0, close + 1);
  // An IPv6 address binding ("[::1]:40000:8000"): its colons are not separators.
  std::string rest = entry;
  bool bound = false;
  if (!rest.empty() && rest[0] == '[') {
    auto end = rest.find("]:");
    if (end != std::string::npos) {
      // Skips the bracketed address and its colon, so "[::1]:40000:8000" leaves "40000:8000" and
      // the first piece is the host port.
      rest = rest.substr(end + 2);
      bound = true;
    }
  }
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    auto colon = rest.find(':', start);
    pieces.push_back(rest.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  if (bound) return pieces[0];
  return pieces.size() >= 3 ? pieces[1] : pieces[0];
}

// A value of digits from the map wins over the default: "${APP_PORT:-3000}" gives 3100 when the
// map holds "3100", and 3000 when the name is absent or its value is "abc". Without a usable value
// or default the result is nullopt.
std::optional<int> ComposePortChecks::_resolve_env_port(const std::string& expression,
                                                  const EnvMap& values) {
  static const Pattern var("^\\$\\{([A-Z0-9_]+)(?::-([0-9]+))?\\}");
  auto m = var.search(trim(expression));
  if (!m) return std::nullopt;
  const auto& name = (*m)[1];
  if (auto it = values.find(name); it != values.end() && all_digits(it->second))
    return digits_to_int(it->second);
  if (m->size() > 2 && !(*m)[2].empty()) return digits_to_int((*m)[2]);
  return std::nullopt;
}

// The allocated ports are loaded first and .env second into the same map, so .env wins for a name
// found in both. Each source has its own try block: a failure in one keeps the values already set
// and does not stop the other.
EnvMap ComposePortChecks::_load_env_values_for_compose(const fs::path& project_dir) {
  EnvMap values;
  // One stored service port can feed several variable names: a frontend port of 3100 sets both
  // FRONTEND_PORT and FRONTEND_HOST_PORT to "3100".
  static const std::vector<std::pair<std::string, std::vector<std::string>>> names = {
      {"frontend", {"FRONTEND_PORT", "FRONTEND_HOST_PORT"}},
      {"backend", {"BACKEND_PORT", "BACKEND_HOST_PORT"}},
      {"database", {"DATABASE_HOST_PORT"}},
      {"redis", {"REDIS_HOST_PORT"}}};
  try {
    const SystemPath path = SystemPath::data(project_dir, "allocated-ports.json");
    if (auto text = system_files::read(path)) {
      auto stored = parse_json(*text);
      if (!stored) throw std::runtime_error("invalid JSON in " + path.display());
      if (stored->is_object()) {
        for (const auto& [service, vars] : names) {
          auto it = stored->find(service);
          if (it == stored->end()) continue;
          std::string value;
          if (it->is_number_integer()) {
            // Zero, like an empty string below, sets no variable, so the default written in the
            // Compose file still applies.
            if (it->get<long long>() == 0) continue;
            value = std::to_string(it->get<long long>());
          } else if (it->is_string()) {
            value = it->get<std::string>();
            if (value.empty()) continue;
          } else {
            continue;
          }
          for (const auto& var : vars) values[var] = value;
        }
      }
    }
  } catch (const std::exception& e) {
    compose_log()->debug("allocated ports load for compose failed: {}", e.what());
  }
  try {
    auto path = project_dir / ".env";
    if (auto text = read_text_file(path)) {
      size_t pos = 0;
      // The position moves past the size only after the last line, so a last line without a line
      // break is still read; a text ending in one yields an empty line, which is skipped.
      while (pos <= text->size()) {
        auto nl = text->find('\n', pos);
        auto line = trim(text->substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
        pos = nl == std::string::npos ? text->size() + 1 : nl + 1;
        if (line.empty() || line[0] == '#') continue;
        // The first equals sign splits the line, so a value may contain further ones.
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        auto name = trim(line.substr(0, eq));
        auto value = trim(line.substr(eq + 1));
        // The length check keeps a lone quote character from counting as both the opening and the
        // closing one.
        auto strip = [&](char q) {
          if (value.size() >= 2 && value.front() == q && value.back() == q)
            value = value.substr(1, value.size() - 2);
        };
        strip('"');
        strip('\'');
        values[name] = value;
      }
    }
  } catch (const std::exception& e) {
    compose_log()->debug("env file load for compose failed: {}", e.what());
  }
  return values;
}

// Returns the ports in file order with duplicates kept. Without a project folder the map is empty,
// and variables resolve only through their defaults.
std::vector<int> ComposePortChecks::get_compose_host_ports(
    const fs::path& compose_file, const std::optional<fs::path>& project_dir) const {
  std::vector<int> ports;
  EnvMap values;
  if (project_dir) values = _load_env_values_for_compose(*project_dir);
  try {
    YAML::Node root = YAML::LoadFile(compose_file.string());
    if (!root.IsMap()) return ports;
    YAML::Node services = root["services"];
    if (!services || !services.IsMap()) return ports;
    for (auto it = services.begin(); it != services.end(); ++it) {
      const YAML::Node& service = it->second;
      // The exception ends the reading at the catch below; ports collected from earlier services
      // are still returned.
      if (!service.IsMap()) throw std::runtime_error("service is not a mapping");
      YAML::Node entries = service["ports"];
      if (!entries || entries.IsNull()) continue;
      if (!entries.IsSequence()) throw std::runtime_error("ports is not a list");
      for (const auto& entry : entries) {
        std::optional<int> port;
        if (entry.IsScalar()) {
          auto text = entry.Scalar();
          // Unquoted 22:22 is skipped here as the number 1342 (22 * 60 + 22), while the quoted
          // form goes on and gives port 22.
          if (!is_quoted(entry) && !plain_scalar_is_text(text)) continue;
          port = port_from_text(_extract_host_port_str(text), values);
        } else if (entry.IsMap()) {
          YAML::Node published = entry["published"];
          if (!published || published.IsNull() || !published.IsScalar()) continue;
          auto text = published.Scalar();
          // The long form takes a published port written plain or quoted alike, because no text
          // test applies here.
          if (all_digits(text)) port = digits_to_int(text);
          else port = _resolve_env_port(text, values);
        }
        if (port) ports.push_back(*port);
      }
    }
  } catch (const std::exception& e) {
    compose_log()->debug("compose host ports parse failed: {}", e.what());
  }
  return ports;
}

// The LISTEN filter leaves out clients connected to the port, and -t prints bare PIDs, one per
// line. When several processes listen, the first one printed is used.
std::optional<int> ComposePortChecks::get_port_pid(int port) const {
  auto result = run_probe({"lsof", fmt::format("-iTCP:{}", port), "-sTCP:LISTEN", "-n", "-P", "-t"});
  if (!result) {
    compose_log()->debug("get_port_pid failed for port {}: lsof did not finish", port);
    return std::nullopt;
  }
  auto first = trim(result->substr(0, result->find('\n')));
  return digits_to_int(first);
}

bool ComposePortChecks::is_docker_pid(int pid) const {
  // The equals sign after comm drops ps's header line, so the output is the process name alone.
  auto result = run_probe({"ps", "-p", std::to_string(pid), "-o", "comm="});
  if (!result) {
    compose_log()->debug("is_docker_pid check failed for pid {}: ps did not finish", pid);
    return false;
  }
  std::string name = to_lower(*result);
  return name.find("docker") != std::string::npos || name.find("com.docker") != std::string::npos ||
         name.find("containerd") != std::string::npos;
}

// Reports each taken port of the Compose file, in the order listed there, and stops or frees
// nothing itself.
PortConflictReport ComposePortChecks::check_startup_port_conflicts(
    const fs::path& compose_file, const std::optional<std::string>& project_id,
    const std::optional<std::string>& project_dir_name,
    const std::optional<fs::path>& project_dir) const {
  PortConflictReport report;
  for (int port : get_compose_host_ports(compose_file, project_dir)) {
    // Free ports are passed over before any probe runs, so lsof and ps start only for taken ones.
    if (is_port_available(port)) continue;
    PortConflict c;
    c.port = port;
    c.pid = get_port_pid(port);
    c.is_docker = c.pid && is_docker_pid(*c.pid);
    bool owner_match = port_record_owned_by(get_port_info(port), project_id, project_dir_name);
    // The port's record must name this project, and the process must be Docker's or unknown: lsof
    // may not show another user's process, so a missing PID does not rule out the project's
    // container. A known PID of another program makes it a foreign conflict even when the record
    // matches.
    c.is_own_docker = owner_match && (c.is_docker || !c.pid);
    if (c.is_own_docker)
      c.error = fmt::format("端口 {} 被本项目容器占用（将重启）", port);
    else if (c.pid)
      c.error = fmt::format("端口 {} 已被 PID {} 占用，请手动释放后重试", port, *c.pid);
    else
      c.error = fmt::format("端口 {} 已被其他进程占用，请手动释放后重试", port);
    report.conflicts.push_back(std::move(c));
  }
  // A port held by the project's own container also makes `ok` false, so a caller has to read
  // `is_own_docker` to tell the two cases apart.
  report.ok = report.conflicts.empty();
  return report;
}

// The list starts as an array, so a report without conflicts gives [] and not null.
ojson PortConflictReport::to_json() const {
  ojson list = ojson::array();
  for (const auto& c : conflicts)
    list.push_back(ojson{{"port", c.port},
                         {"pid", json_or_null<ojson>(c.pid)},
                         {"is_own_docker", c.is_own_docker},
                         {"is_docker", c.is_docker},
                         {"error", c.error}});
  return ojson{{"ok", ok}, {"conflicts", list}};
}

}  // namespace quorvanel
