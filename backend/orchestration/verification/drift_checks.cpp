/*
 * Compares what a generated project declares about its services and ports with what its
 * docker-compose.yml and .env files really set up, and reports each mismatch as issue text in a
 * CheckResult. Three checks share the helpers above them: compose service names are first reduced
 * to frontend, backend, database or redis, and that name then selects the declared service, the
 * allocated port and the permitted variables. Each check skips when a file it depends on is
 * absent, and turns an exception met while reading or comparing into an issue instead of letting
 * it out. No state is kept between calls apart from constant tables and patterns, so the checks
 * can run in any order.
 */
#include "backend/orchestration/verification/drift_checks.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "backend/foundation/ports/port_manager.h"
#include "backend/foundation/settings/yaml_json.h"
#include "backend/orchestration/verification/project_files.h"
#include "backend/utils/pcre_pattern.h"
#include "backend/utils/text_util.h"
#include "backend/utils/utf8.h"

namespace quorvanel {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// Removes c from both ends only; inner occurrences stay. A string made of nothing but c gives an
// empty string, which the early return handles because there is no first kept position to count
// from.
std::string strip_chars(std::string s, char c) {
  size_t b = s.find_first_not_of(c);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(c) - b + 1);
}

// Trimmed, then every leading and trailing '"', then every leading and trailing '\''.
std::string unquote_value(const std::string& s) { return strip_chars(strip_chars(trim(s), '"'), '\''); }

// The keys are the names canonical_compose_service returns. The result refers to a static table,
// so it stays valid after the call, but a caller that wants to sort it must copy it first.
const std::vector<std::string>& allocated_port_variables(const std::string& canonical) {
  static const std::map<std::string, std::vector<std::string>> table = {
      {"frontend", {"FRONTEND_PORT", "FRONTEND_HOST_PORT"}},
      {"backend", {"BACKEND_PORT", "BACKEND_HOST_PORT"}},
      {"database", {"DATABASE_HOST_PORT"}},
      {"redis", {"REDIS_HOST_PORT"}}};
  static const std::vector<std::string> none;
  auto it = table.find(canonical);
  return it == table.end() ? none : it->second;
}

// Renders items as ['a', 'b'] for a message, and an empty list as []. Quotes inside an item are
// not escaped.
std::string python_list(std::vector<std::string> items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", '" : "'") + items[i] + "'";
  return out + "]";
}

}  // namespace

// Merges both files into one map, where a later assignment replaces an earlier one, within a file
// as well as between files. With PORT=1 in .env.example and PORT=2 in .env the result is 2. A file
// that yields no text is passed over, so the map may be empty.
std::map<std::string, std::string> read_project_env_values(const fs::path& project_dir) {
  std::map<std::string, std::string> values;
  // .env.example first, so that .env, read second, wins.
  for (const char* name : {".env.example", ".env"}) {
    auto text = read_project_text(project_dir / name);
    if (!text) continue;
    std::string valid = to_valid_utf8(*text);
    // The bound is <= so that the end position itself is still visited; it gives an empty line,
    // which is skipped, and pos = end + 1 then ends the loop. A last line without a newline is
    // handled by moving end to the size of the text.
    for (size_t pos = 0; pos <= valid.size();) {
      size_t end = valid.find('\n', pos);
      if (end == std::string::npos) end = valid.size();
      std::string line = trim(std::string_view(valid).substr(pos, end - pos));
      pos = end + 1;
      if (line.empty() || line[0] == '#') continue;
      // Only the first '=' separates, so URL=a?b=c gives the key URL and the value a?b=c.
      size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      values[trim(std::string_view(line).substr(0, eq))] = unquote_value(line.substr(eq + 1));
    }
  }
  return values;
}

// Case and outer blanks are ignored. Names must match whole, except that redis may appear
// anywhere: "app-redis-1" becomes redis, while "app-db" gives nullopt and is ignored by callers.
std::optional<std::string> canonical_compose_service(const std::string& service) {
  const std::string n = to_lower(trim(service));
  if (n == "web" || n == "client" || n == "frontend") return "frontend";
  if (n == "api" || n == "server" || n == "backend") return "backend";
  if (n == "db" || n == "mysql" || n == "mongodb" || n == "database" || n == "postgres" || n == "postgresql")
    return "database";
  if (n.find("redis") != std::string::npos || n == "cache") return "redis";
  return std::nullopt;
}

PortMapping split_port_mapping(const std::string& raw) {
  std::string entry = strip_chars(strip_chars(trim(raw), '"'), '\'');
  std::vector<std::string> parts;
  std::string current;
  int braces = 0, brackets = 0;
  for (size_t i = 0; i < entry.size(); ++i) {
    char c = entry[i];
    // Both characters are consumed together and the depth rises, so the colon in a ":-" default
    // does not split. Counting the depth also covers a default that itself holds a ${...}.
    if (c == '$' && i + 1 < entry.size() && entry[i + 1] == '{') {
      ++braces;
      current += "${";
      ++i;
      continue;
    }
    // A closing brace lowers the depth only while one is open, so a stray one is plain text and
    // the count cannot go negative. Brackets are tracked in the same way to keep the colons of an
    // IPv6 address such as [::1] together.
    if (c == '}' && braces > 0) --braces;
    else if (c == '[' && braces == 0) ++brackets;
    else if (c == ']' && braces == 0 && brackets > 0) --brackets;
    else if (c == ':' && braces == 0 && brackets == 0) {
      parts.push_back(current);
      current.clear();
      continue;
    }
    current += c;
  }
  parts.push_back(current);
  PortMapping out;
  std::string container = unquote_value(parts.back());
  out.container = container.substr(0, container.find('/'));
  if (parts.size() >= 2) out.host = trim(parts[parts.size() - 2]);
  return out;
}

// Looks in one direction only: services found in compose or the env files but not declared in the
// metadata. The opposite case, declared but absent from compose, belongs to
// check_compose_consistency. The details list what was compared even when there is no issue.
CheckResult check_runtime_service_drift(const fs::path& project_dir) {
  const std::string name = "运行时服务漂移";
  std::error_code ec;
  if (!fs::exists(kelvory_file(project_dir, "project-meta.json"), ec))
    return CheckResult::skipped_because(name, "project-meta.json 不存在");
  std::vector<std::string> issues, hints, declared, actual_names;
  ordered_json sources = ordered_json::object();
  try {
    auto meta = read_json_file(kelvory_file(project_dir, "project-meta.json"));
    if (!meta.ok()) throw std::runtime_error("project-meta.json: " + meta.error);
    declared = get_required_services_from_meta(meta.value);
    std::map<std::string, std::vector<std::string>> actual;
    std::vector<std::string> order;
    // The count must come before actual[service], which creates the entry. This keeps order in
    // first-seen sequence for the sources object, while the map itself gives the ascending name
    // list.
    auto add_source = [&](const std::string& service, const std::string& source) {
      if (!actual.count(service)) order.push_back(service);
      actual[service].push_back(source);
    };
    if (auto compose = load_compose(project_dir)) {
      // items() only refers to its object, so the loop runs over a named local that outlives it.
      const ordered_json services = compose_services(*compose);
      for (const auto& [service, _] : services.items())
        if (auto canonical = canonical_compose_service(service)) add_source(*canonical, "docker-compose:" + service);
    }
    const auto env = read_project_env_values(project_dir);
    const std::pair<const char*, std::vector<std::string>> implied[] = {
        {"database", {"DATABASE_URL", "POSTGRES_HOST", "POSTGRES_PORT", "DATABASE_HOST"}},
        {"redis", {"REDIS_URL", "REDIS_HOST", "REDIS_PORT", "CELERY_BROKER_URL", "CELERY_RESULT_BACKEND"}},
        {"frontend", {"VITE_API_BASE_URL", "FRONTEND_PORT"}},
        {"backend", {"BACKEND_PORT", "API_BASE_URL"}}};
    for (const auto& [service, keys] : implied) {
      // Database and redis list every key that was found, for example .env:REDIS_URL and
      // .env:REDIS_PORT, while frontend and backend get a single .env source. Only the presence of
      // a key counts, so an empty value also implies the service.
      const bool records_keys = std::string(service) == "database" || std::string(service) == "redis";
      std::vector<std::string> present;
      for (const auto& key : keys)
        if (env.count(key)) present.push_back(key);
      if (present.empty()) continue;
      if (!records_keys) add_source(service, ".env");
      else
        for (const auto& key : present) add_source(service, ".env:" + key);
    }
    for (const auto& [service, list] : actual) actual_names.push_back(service);  // map: ascending
    for (const auto& service : order) sources[service] = actual[service];
    for (const auto& service : actual_names) {
      if (std::find(declared.begin(), declared.end(), service) != declared.end()) continue;
      const std::string list = join_comma(actual[service]);
      issues.push_back("发现未在 project-meta.runtime_services/tech_stack 中声明的运行时服务 '" + service + "'，来源: " + list);
      hints.push_back("在 .kelvory/project-meta.json 的 runtime_services 中声明 '" + service + "'，或移除对应运行时配置: " + list);
    }
  } catch (const std::exception& e) {
    // A failure replaces everything gathered so far, so the result holds this one issue and empty
    // lists rather than a half-finished comparison.
    issues = {std::string("运行时服务漂移检查失败: ") + e.what()};
    declared.clear();
    actual_names.clear();
    hints.clear();
    sources = ordered_json::object();
  }
  std::sort(declared.begin(), declared.end());
  ordered_json details = {{"files", {".kelvory/project-meta.json", "docker-compose.yml", ".env", ".env.example"}},
                          {"declared_services", declared},
                          {"actual_services", actual_names},
                          {"sources", sources},
                          {"fix_hints", hints}};
  return CheckResult::of(name, std::move(issues), std::move(details));
}

// Examines the host side of each published port of a recognised service. A host port is expected
// to come from an allocated variable, without a default, and the value of that variable must agree
// with allocated-ports.json. One entry can raise several issues.
CheckResult check_compose_port_semantics(const fs::path& project_dir) {
  const std::string name = "Compose 端口语义";
  std::error_code ec;
  if (!fs::exists(project_dir / "docker-compose.yml", ec))
    return CheckResult::skipped_because(name, "docker-compose.yml 不存在");
  if (!fs::exists(kelvory_file(project_dir, "allocated-ports.json"), ec))
    return CheckResult::skipped_because(name, "allocated-ports.json 不存在");
  // Group 1 is the variable name, and the default may be empty. The second pattern needs a
  // non-empty default, so ${BACKEND_PORT:-8000} matches both, but ${BACKEND_PORT:-} matches only
  // this one and is not reported as a fallback.
  static const Pattern variable_ref(R"(\$\{([A-Z0-9_]+)(?::-[^}]*)?\})");
  static const Pattern default_form(R"(\$\{[A-Z0-9_]+:-[^}]+\})");
  std::vector<std::string> issues;
  try {
    auto compose = load_compose(project_dir);
    std::map<std::string, int> allocated;
    if (auto ports = load_project_allocated_ports(project_dir))
      for (const auto& [service, port] : *ports) allocated[service] = port;
    const auto env = read_project_env_values(project_dir);
    const ordered_json services = compose_services(*compose);
    for (const auto& [service, spec] : services.items()) {
      auto canonical = canonical_compose_service(service);
      if (!canonical || spec.is_null()) continue;
      // A wrong shape ends the whole check through the catch below, so later services are not
      // examined.
      if (!spec.is_object()) throw std::runtime_error("服务 " + service + " 不是映射");
      auto ports_it = spec.find("ports");
      if (ports_it == spec.end() || ports_it->is_null()) continue;
      if (!ports_it->is_array()) throw std::runtime_error("服务 " + service + " 的 ports 不是列表");
      // Stays empty for a service without an allocation. The comparison with the env value is then
      // left out, and a literal port gets its own message.
      std::optional<int> expected;
      if (auto a = allocated.find(*canonical); a != allocated.end()) expected = a->second;
      for (const auto& entry : *ports_it) {
        std::optional<std::string> host;
        std::optional<long long> container;
        if (entry.is_object()) {
          auto published = entry.find("published");
          host = published == entry.end() || published->is_null() ? "" : json_as_text(*published);
          // The target may be an integer or a string of digits. The length limit of 11 digits
          // keeps std::stoll within range, here and in the conversions below.
          if (auto t = entry.find("target"); t != entry.end()) {
            if (t->is_number_integer()) container = t->get<long long>();
            else if (t->is_string() && all_digits(t->get<std::string>()) && t->get<std::string>().size() < 12)
              container = std::stoll(t->get<std::string>());
          }
        } else if (entry.is_string()) {
          auto mapping = split_port_mapping(entry.get<std::string>());
          host = mapping.host;
          if (all_digits(mapping.container) && !mapping.container.empty() && mapping.container.size() < 12)
            container = std::stoll(mapping.container);
        }
        // Covers entries that name no host port: a lone container port, a long form without
        // published, or an entry that is neither object nor string.
        if (!host || host->empty()) continue;
        const std::string expr = to_valid_utf8(*host);
        // The whole expression must be one variable reference. Text that is neither this nor all
        // digits, such as the range 8000-8010, raises no issue.
        if (variable_ref.full_match(expr)) {
          const std::string variable = (*variable_ref.search(expr))[1];
          if (default_form.full_match(expr))
            issues.push_back(service + " 的宿主机端口映射 " + expr + " 使用了默认值回退；端口必须只来自分配变量 " +
                             variable + "，禁止在 docker-compose.yml 中保留第二份端口数据");
          // Copied because the list is sorted for the message and the table is constant.
          std::vector<std::string> allowed = allocated_port_variables(*canonical);
          if (std::find(allowed.begin(), allowed.end(), variable) == allowed.end()) {
            std::sort(allowed.begin(), allowed.end());
            issues.push_back(service + " 的宿主机端口映射使用了变量 " + variable + "，应改为 " + join_comma(allowed));
          }
          auto value = env.find(variable);
          const bool digits = value != env.end() && !value->second.empty() && all_digits(value->second);
          // Text is compared first and numbers second, so 08000 agrees with 8000. A value of more
          // than 11 digits counts as different without being converted.
          if (expected && digits && value->second != std::to_string(*expected) &&
              (value->second.size() > 11 || std::stoll(value->second) != *expected))
            issues.push_back(service + " 的环境变量 " + variable + "=" + value->second + " 与 allocated-ports.json 中的 " +
                             std::to_string(*expected) + " 不一致");
          // Catches one variable serving as both the published and the internal port. With
          // REDIS_PORT=6379, the entry ${REDIS_PORT}:6379 is reported here, and also above because
          // REDIS_PORT is not an allocated variable for redis.
          if ((*canonical == "redis" || *canonical == "database") &&
              (variable == "REDIS_PORT" || variable == "DATABASE_PORT" || variable == "POSTGRES_PORT") && container &&
              *container != 0 && digits && value->second.size() < 12 && std::stoll(value->second) == *container)
            issues.push_back(service + " 存在 host/internal 端口语义冲突: " + variable + " 同时被用作宿主机映射和容器内部端口 " +
                             std::to_string(*container));
        } else if (all_digits(expr)) {
          // A literal host port is an issue even when it equals the allocation; the branches only
          // choose the message. The missing allocation is tested first because the next branch
          // dereferences expected.
          const bool same = expected && expr.size() < 12 && std::stoll(expr) == *expected;
          if (!expected)
            issues.push_back(service + " 直接硬编码了宿主机端口 " + expr + "，且该服务未在 allocated-ports.json 中分配端口");
          else if (!same)
            issues.push_back(service + " 的宿主机端口写死为 " + expr + "，但 allocated-ports.json 分配的是 " +
                             std::to_string(*expected));
          else
            issues.push_back(service + " 直接硬编码了宿主机端口 " + expr + "，应改为引用分配端口变量");
        }
      }
    }
  } catch (const std::exception& e) {
    // Appends, unlike the drift check, so issues found before the failure are kept.
    issues.push_back(std::string("Compose 端口语义检查失败: ") + e.what());
  }
  return CheckResult::of(name, std::move(issues));
}

// Runs only for a feature whose category contains "devops" or whose milestone_domain contains
// "milestone 1", in any letter case. It then reports declared services that compose lacks,
// gathered into a single issue.
CheckResult check_compose_consistency(const fs::path& project_dir, const ordered_json& feature) {
  const std::string name = "docker-compose 一致性";
  // A feature that is no object, or a key that is absent or null, reads as empty text, which leads
  // to a skip rather than an error.
  auto text_of = [&](const char* key) -> std::string {
    if (!feature.is_object()) return "";
    auto it = feature.find(key);
    return it == feature.end() || it->is_null() ? "" : utf8_lower(to_valid_utf8(json_as_text(*it)));
  };
  if (text_of("category").find("devops") == std::string::npos &&
      text_of("milestone_domain").find("milestone 1") == std::string::npos)
    return CheckResult::skipped_because(name, "非 DevOps feature");
  std::error_code ec;
  if (!fs::exists(project_dir / "docker-compose.yml", ec))
    return CheckResult::skipped_because(name, "docker-compose.yml 不存在");
  if (!fs::exists(kelvory_file(project_dir, "project-meta.json"), ec))
    return CheckResult::skipped_because(name, "project-meta.json 不存在");
  try {
    auto compose = load_compose(project_dir);
    // find also gives end() when the document is not an object, so one test covers an odd root, a
    // missing key and a value of the wrong type.
    auto services_it = compose->find("services");
    if (services_it == compose->end() || !services_it->is_object())
      throw std::runtime_error("docker-compose.yml 没有 services 映射");
    auto meta = read_json_file(kelvory_file(project_dir, "project-meta.json"));
    if (!meta.ok()) throw std::runtime_error("project-meta.json: " + meta.error);
    std::vector<std::string> present;
    // present keeps the order of the file for the message, while the sets serve the lookups.
    std::set<std::string> present_set, canonical_present;
    for (const auto& [service, _] : services_it->items()) {
      present.push_back(service);
      present_set.insert(service);
      if (auto c = canonical_compose_service(service)) canonical_present.insert(*c);
    }
    std::vector<std::string> declared = get_required_services_from_meta(meta.value);
    auto is_declared = [&](const char* s) { return std::find(declared.begin(), declared.end(), s) != declared.end(); };
    auto any_of_present = [&](std::initializer_list<const char*> names) {
      for (const char* n : names)
        if (present_set.count(n)) return true;
      return false;
    };
    std::vector<std::string> missing;
    // Frontend, backend and database are looked up by exact, case-sensitive service names. Redis
    // goes through the canonical set instead, so "cache" or "app-redis" satisfies it.
    if (is_declared("frontend") && !any_of_present({"frontend", "web", "client"})) missing.push_back("frontend");
    if (is_declared("backend") && !any_of_present({"backend", "api", "server"})) missing.push_back("backend");
    if (is_declared("database") && !any_of_present({"db", "postgres", "postgresql", "mysql", "mongodb", "database"}))
      missing.push_back("database");
    if (is_declared("redis") && !canonical_present.count("redis")) missing.push_back("redis");
    if (missing.empty()) return CheckResult::of(name, {});
    // Sorted only for the message; is_declared searches linearly and does not depend on the order.
    std::sort(declared.begin(), declared.end());
    return CheckResult::of(name, {"docker-compose.yml 缺少服务: " + join_comma(missing) +
                                  "。project-meta.json 声明了运行时服务: " + python_list(declared) +
                                  "，但 docker-compose.yml 只包含: " + join_comma(present)});
  } catch (const std::exception& e) {
    return CheckResult::of(name, {std::string("docker-compose 一致性检查失败: ") + e.what()});
  }
}

}  // namespace quorvanel
