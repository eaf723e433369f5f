/*
 * Looks for the port a project already uses by trying its configuration files in a fixed order and
 * returning the first number from 1024 to 65535. Control runs straight down detect_project_port: a
 * probe that finds nothing gives nullopt and the next one runs, so the order of the calls is the
 * order of precedence. The probes read through read_source, which turns a missing or unusable file
 * into nullopt. Only package.json and angular.json are parsed as JSON; the others are searched as
 * plain text. The patterns are static, compiled once on first use.
 */
#include "backend/foundation/ports/port_detection.h"

// PCRE2 needs the code unit width before its header is included; 8 selects the functions that work
// on byte strings.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>

#include "backend/utils/logger_config.h"
#include "backend/utils/pcre_pattern.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/utf8.h"

namespace quorvanel {
namespace fs = std::filesystem;

namespace {

const NamedLogger detection_log{"port_manager"};

// Takes long long so that a number too large for int is compared before it is narrowed. PORT=80
// fails here, and the search moves on.
bool in_range(long long port) { return port >= 1024 && port <= 65535; }

// Expects a capture of digits only. The limit of 12 digits keeps stoll from overflowing; 999999
// still parses and is turned down later by in_range.
std::optional<long long> port_number(const std::string& digits) {
  if (digits.empty() || digits.size() > 12) return std::nullopt;
  return std::stoll(digits);
}

// The file as text; nullopt when it does not exist. A file that can't be read or isn't
// UTF-8 is passed over (logged), so one odd file never stops the detection.
std::optional<std::string> read_source(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  auto text = read_text_file(path);
  if (!text) {
    detection_log()->debug("detect_project_port: cannot read {}", path.string());
    return std::nullopt;
  }
  if (!is_valid_utf8(*text)) {
    detection_log()->debug("detect_project_port: {} is not UTF-8 text, skipped", path.string());
    return std::nullopt;
  }
  return text;
}

// Group 1 of the first match in the file, when it is a port in range.
std::optional<int> port_in_file(const fs::path& path, const Pattern& pattern) {
  auto text = read_source(path);
  if (!text) return std::nullopt;
  // Just the first match counts: if it is out of range, later matches in the same file are not
  // tried and the caller goes on to its next file.
  auto m = pattern.search(*text);
  if (!m) return std::nullopt;
  auto n = port_number((*m)[1]);
  if (n && in_range(*n)) return static_cast<int>(*n);
  return std::nullopt;
}

std::optional<int> port_from_package_json(const fs::path& dir) {
  auto text = read_source(dir / "package.json");
  if (!text) return std::nullopt;
  auto pkg = parse_json(*text);
  if (!pkg) {
    detection_log()->debug("detect_project_port: package.json is not valid JSON");
    return std::nullopt;
  }
  if (!pkg->is_object()) return std::nullopt;
  auto scripts = pkg->find("scripts");
  if (scripts == pkg->end() || !scripts->is_object()) return std::nullopt;
  // White space must stand between flag and number: "next dev -p 3001" gives 3001, while
  // "--port=3001" does not match.
  static const Pattern flag("(?:--port|-p|--listen)\\s+([0-9]+)");
  // Unlike port_in_file, an out-of-range number here only ends the look at this script, and the
  // next name is tried.
  for (const char* name : {"dev", "start", "serve", "develop"}) {
    auto it = scripts->find(name);
    if (it == scripts->end() || !it->is_string()) continue;
    auto m = flag.search(it->get<std::string>());
    if (!m) continue;
    auto n = port_number((*m)[1]);
    if (n && in_range(*n)) return static_cast<int>(*n);
  }
  return std::nullopt;
}

std::optional<int> port_from_angular_json(const fs::path& dir) {
  auto text = read_source(dir / "angular.json");
  if (!text) return std::nullopt;
  // The ordered parser keeps the projects in file order, so with several ports configured the
  // first project in the file wins.
  auto cfg = parse_ordered_json(*text);
  if (!cfg) {
    detection_log()->debug("detect_project_port: angular.json is not valid JSON");
    return std::nullopt;
  }
  if (!cfg->is_object()) return std::nullopt;
  auto projects = cfg->find("projects");
  if (projects == cfg->end() || !projects->is_object()) return std::nullopt;
  for (const auto& project : *projects) {
    // Steps down one key at a time. The contains test has to come before the subscript, because
    // reading a missing key through a const JSON value is undefined.
    const nlohmann::ordered_json* node = &project;
    for (const char* key : {"architect", "serve", "options", "port"}) {
      if (!node->is_object() || !node->contains(key)) {
        node = nullptr;
        break;
      }
      node = &(*node)[key];
    }
    if (node && node->is_number_integer() && in_range(node->get<long long>()))
      return static_cast<int>(node->get<long long>());
  }
  return std::nullopt;
}

// settings.py files in a top-down walk (folders in name order, links not followed).
std::optional<int> port_from_settings_py(const fs::path& dir, const Pattern& pattern) {
  std::vector<fs::path> stack{dir};
  while (!stack.empty()) {
    auto current = stack.back();
    stack.pop_back();
    if (auto port = port_in_file(current / "settings.py", pattern)) return port;
    std::vector<fs::path> subdirs;
    std::error_code ec;
    // An error while listing ends this folder only; the folders already on the stack are still
    // visited.
    for (fs::directory_iterator it(current, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code sec;
      if (it->is_directory(sec) && !it->is_symlink(sec)) subdirs.push_back(it->path());
    }
    // Sorted in descending order because the stack hands back the last one pushed: for a and b, b
    // is pushed first and a is visited first, with its whole subtree.
    std::sort(subdirs.rbegin(), subdirs.rend());
    for (auto& s : subdirs) stack.push_back(std::move(s));
  }
  return std::nullopt;
}

// When neither exists the result is b, which read_source then reports as absent. When a exists, b
// is not consulted, even if a names no port.
fs::path first_existing(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return fs::exists(a, ec) ? a : b;
}

}  // namespace

std::optional<int> detect_project_port(const fs::path& project_dir) {
  // PCRE2_MULTILINE lets ^ match at each line start. PORT=3000 is found; a quoted value or a
  // leading "export" is not.
  static const Pattern env_line(
      "^(?:PORT|SERVER_PORT|APP_PORT|VITE_PORT|NEXT_PORT|REACT_APP_PORT)=([0-9]+)", PCRE2_MULTILINE);
  for (const char* name : {".env", ".env.local", ".env.development", ".env.production", ".env.prod"})
    if (auto port = port_in_file(project_dir / name, env_line)) return port;

  if (auto port = port_from_package_json(project_dir)) return port;

  static const Pattern vite("port:\\s*([0-9]+)");
  for (const char* name : {"vite.config.ts", "vite.config.js", "vite.config.mts", "vite.config.mjs"})
    if (auto port = port_in_file(project_dir / name, vite)) return port;

  static const Pattern vue("port[:\\s]*([0-9]+)");
  if (auto port = port_in_file(project_dir / "vue.config.js", vue)) return port;

  if (auto port = port_from_angular_json(project_dir)) return port;

  static const Pattern next("['\"]?PORT['\"]?\\s*:\\s*([0-9]+)");
  if (auto port = port_in_file(first_existing(project_dir / "next.config.js",
                                              project_dir / "next.config.mjs"),
                               next))
    return port;

  static const Pattern spring_props("server\\.port\\s*=\\s*([0-9]+)");
  if (auto port = port_in_file(project_dir / "src/main/resources/application.properties",
                               spring_props))
    return port;

  // The class [^\S\n] is white space except the line feed, so blanks may trail "server:", but port
  // has to be the first key under it.
  static const Pattern spring_yml("server:[^\\S\\n]*\\n\\s*port:\\s*([0-9]+)");
  if (auto port = port_in_file(project_dir / "src/main/resources/application.yml", spring_yml))
    return port;

  static const Pattern django("PORT\\s*=\\s*([0-9]+)");
  if (auto port = port_from_settings_py(project_dir, django)) return port;

  static const Pattern flask("app\\.run\\([^)]*port\\s*=\\s*([0-9]+)");
  if (auto port = port_in_file(first_existing(project_dir / "app.py", project_dir / "main.py"), flask))
    return port;

  // main.go: an address literal such as ":8080" or "localhost:8080", then a port flag.
  if (auto text = read_source(project_dir / "main.go")) {
    // All matches are tested, so ":80" is passed over and a later ":8080" still counts. The last
    // class requires a character after the digits.
    static const Pattern go_addr("[\":]+([0-9]+)[^0-9]");
    for (const auto& m : go_addr.find_all(*text)) {
      auto n = port_number(m[1]);
      if (n && in_range(*n)) return static_cast<int>(*n);
    }
    static const Pattern go_flag("flag\\.Int\\(\\s*['\"]port['\"]\\s*,\\s*([0-9]+)");
    if (auto m = go_flag.search(*text)) {
      auto n = port_number((*m)[1]);
      if (n && in_range(*n)) return static_cast<int>(*n);
    }
  }

  // The optional group skips an environment fallback: app.listen(process.env.PORT || 3000) gives
  // 3000.
  static const Pattern listen(
      "app\\.listen\\(\\s*(?:\\(?\\s*process\\.env\\.[A-Za-z_$][A-Za-z0-9_$]*\\s*\\)?\\s*\\|\\|\\s*)?"
      "([0-9]+)");
  for (const char* name : {"index.js", "server.js"})
    if (auto port = port_in_file(project_dir / name, listen)) return port;

  return std::nullopt;
}

}  // namespace quorvanel
