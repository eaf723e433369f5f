#include "backend/orchestration/verification/contracts.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "backend/issues/test_report_contract.h"
#include "backend/orchestration/verification/check_result.h"
#include "backend/orchestration/verification/project_files.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/pcre_pattern.h"

namespace quorvanel {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

auto contracts_log() { return get_logger("file_contracts"); }

// A fault met while checking (a null where a rule reads into it): ends the check with
// VALIDATION_ERROR.
struct ContractCheckFault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Empty or false-like: null, false, 0, "", [] and {}.
bool contract_falsy(const ordered_json& value) {
  if (value.is_null()) return true;
  if (value.is_boolean()) return !value.get<bool>();
  if (value.is_number()) return value.get<double>() == 0.0;
  if (value.is_string() || value.is_array() || value.is_object()) return value.empty();
  return false;
}

ContractViolation error_at(std::string rule, std::string message, std::optional<std::string> location = std::nullopt) {
  return {std::move(rule), "error", std::move(message), std::move(location)};
}
ContractViolation warning_at(std::string rule, std::string message, std::optional<std::string> location = std::nullopt) {
  return {std::move(rule), "warning", std::move(message), std::move(location)};
}

// An object member that must be an object or array to be read into.
const ordered_json& readable_member(const ordered_json& parent, const char* key, const std::string& where) {
  const auto& value = parent[key];
  if (value.is_null()) throw ContractCheckFault(where + " 为 null");
  return value;
}

const ordered_json& object_or_fault(const ordered_json& value, const std::string& where) {
  if (!value.is_object()) throw ContractCheckFault(where + " 不是对象，而是" + json_kind_word(value));
  return value;
}

const ordered_json& array_or_fault(const ordered_json& value, const std::string& where) {
  if (!value.is_array()) throw ContractCheckFault(where + " 不是数组，而是" + json_kind_word(value));
  return value;
}

std::string element_at(const std::string& prefix, size_t index) { return prefix + "[" + std::to_string(index) + "]"; }

// Reads the document and runs `rules` on it; a read or check fault ends in one violation.
template <typename Rules>
ContractResult run_file_contract(const char* contract_name, const fs::path& path, Rules&& rules) {
  std::vector<ContractViolation> violations;
  JsonFileRead read = read_json_file(path);
  if (read.kind == JsonFileRead::Kind::kParseError) {
    contracts_log()->warn("{}: JSON parse error in {}: {}", contract_name, path.string(), read.error);
    violations.push_back(error_at("JSON_PARSE_ERROR", "JSON 格式错误: " + read.error));
    return ContractResult::of(std::move(violations));
  }
  try {
    if (read.kind == JsonFileRead::Kind::kAbsent) throw ContractCheckFault("文件不存在: " + path.string());
    if (read.kind == JsonFileRead::Kind::kReadError) throw ContractCheckFault(read.error);
    rules(read.value, violations);
  } catch (const std::exception& e) {
    contracts_log()->warn("{}: validation error in {}: {}", contract_name, path.string(), e.what());
    violations.push_back(error_at("VALIDATION_ERROR", std::string("验证失败: ") + e.what()));
  }
  return ContractResult::of(std::move(violations));
}

fs::path path_argument(const ordered_json& input) {
  if (!input.is_string()) throw std::invalid_argument("a file contract takes the file's path as text");
  return fs::path(input.get<std::string>());
}

const std::vector<std::string>& feature_categories() {
  static const std::vector<std::string> v{"frontend", "backend", "fullstack", "test", "e2e", "api"};
  return v;
}

bool priority_known(const ordered_json& priority) {
  if (priority.is_string()) {
    const auto& text = priority.get_ref<const std::string&>();
    return text == "P0" || text == "P1" || text == "P2";
  }
  if (priority.is_number_integer() || priority.is_number_unsigned()) {
    const auto n = priority.get<int64_t>();
    return n >= 1 && n <= 3;
  }
  return false;
}

std::string feature_label(const ordered_json& feature, size_t i) {
  return element_at("features", i) + " (id=" + (feature.contains("id") ? json_as_text(feature["id"]) : "?") + ")";
}

void check_feature_record(const ordered_json& feature, size_t i, std::vector<ContractViolation>& out) {
  const std::string at = element_at("features", i);
  for (const char* key : {"id", "description", "steps", "category", "priority", "depends_on", "passes"})
    if (!feature.contains(key))
      out.push_back(error_at("REQUIRED_FIELD_MISSING", std::string("缺少必要字段: ") + key, feature_label(feature, i)));
  if (feature.contains("depends_on") && !feature["depends_on"].is_array())
    out.push_back(error_at("DEPENDS_ON_TYPE", "depends_on 必须是数组，当前是 " + json_kind_word(feature["depends_on"]),
                           at + ".depends_on"));
  if (feature.contains("steps")) {
    const auto& steps = feature["steps"];
    if (contract_falsy(steps))
      out.push_back(error_at("STEPS_EMPTY", "steps 不能为空", at + ".steps"));
    else if (!steps.is_array())
      out.push_back(error_at("STEPS_TYPE", "steps 必须是数组，当前是 " + json_kind_word(steps), at + ".steps"));
  }
  if (feature.contains("category")) {
    const auto& category = feature["category"];
    const auto& known = feature_categories();
    if (!category.is_string() ||
        std::find(known.begin(), known.end(), category.get_ref<const std::string&>()) == known.end())
      out.push_back(error_at("CATEGORY_INVALID",
                             "category 值非法: " + json_as_text(category) +
                                 "，必须是 ['frontend', 'backend', 'fullstack', 'test', 'e2e', 'api'] 之一",
                             at + ".category"));
  }
  if (feature.contains("priority") && !priority_known(feature["priority"]))
    out.push_back(warning_at("PRIORITY_INVALID",
                             "priority 值非标准: " + json_as_text(feature["priority"]) +
                                 "，建议使用 ['P0', 'P1', 'P2', 1, 2, 3]",
                             at + ".priority"));
}

// The key a JSON id is compared by: its JSON text, so the number 1 and the text "1" differ.
std::string id_key(const ordered_json& id) { return id.dump(); }

void check_feature_list(const ordered_json& features, std::vector<ContractViolation>& out) {
  if (!features.is_array()) {
    out.push_back(error_at("FEATURE_LIST_TYPE", "feature-list.json 必须是数组"));
    return;
  }
  for (size_t i = 0; i < features.size(); ++i) {
    if (features[i].is_null()) throw ContractCheckFault(element_at("features", i) + " 为 null");
    check_feature_record(object_or_fault(features[i], element_at("features", i)), i, out);
  }
  if (FeatureListContract::_has_circular_dependency(features))
    out.push_back(error_at("CIRCULAR_DEPENDENCY", "依赖关系存在环，无法确定执行顺序"));
  std::unordered_set<std::string> ids;
  for (const auto& feature : features)
    if (feature.contains("id")) ids.insert(id_key(feature["id"]));
  for (size_t i = 0; i < features.size(); ++i) {
    const auto& deps = features[i].contains("depends_on") ? features[i]["depends_on"] : ordered_json();
    if (!deps.is_array()) continue;
    for (const auto& dep : deps)
      if (!ids.count(id_key(dep)))
        out.push_back(error_at("DEPENDENCY_NOT_FOUND", "依赖的 feature id=" + json_as_text(dep) + " 不存在",
                               element_at("features", i) + ".depends_on"));
  }
  std::unordered_set<std::string> seen;
  for (size_t i = 0; i < features.size(); ++i) {
    if (!features[i].contains("id") || features[i]["id"].is_null()) continue;
    if (!seen.insert(id_key(features[i]["id"])).second)
      out.push_back(error_at("DUPLICATE_ID", "Feature ID " + json_as_text(features[i]["id"]) + " 重复",
                             element_at("features", i) + ".id"));
  }
  const bool any_domain = std::any_of(features.begin(), features.end(), [](const ordered_json& f) {
    return f.contains("milestone_domain") && !contract_falsy(f["milestone_domain"]);
  });
  if (any_domain)
    for (size_t i = 0; i < features.size(); ++i)
      if (!features[i].contains("milestone_domain") || contract_falsy(features[i]["milestone_domain"]))
        out.push_back(warning_at("MISSING_MILESTONE_DOMAIN", "部分 feature 有 milestone_domain 但此 feature 缺少",
                                 feature_label(features[i], i)));
}

const std::vector<std::string>& runtime_service_names() {
  static const std::vector<std::string> v{"frontend", "backend", "database", "redis"};
  return v;
}
bool known_runtime_service(const std::string& name) {
  const auto& v = runtime_service_names();
  return std::find(v.begin(), v.end(), name) != v.end();
}
bool known_target_kind(const std::string& kind) {
  static const std::set<std::string> kinds{"docker",         "android",        "ios",      "harmony",   "hardware",
                                           "embedded-qemu", "embedded-board", "fpga-sim", "fpga-board"};
  return kinds.count(kind) > 0;
}

// Whether a tech_stack role names no framework (an object without the key, a text without the
// word, an array without the entry).
bool lacks_framework(const ordered_json& role, const std::string& where) {
  if (role.is_null()) throw ContractCheckFault(where + " 为 null");
  if (role.is_object()) return !role.contains("framework");
  if (role.is_string()) return role.get_ref<const std::string&>().find("framework") == std::string::npos;
  if (role.is_array()) return std::find(role.begin(), role.end(), ordered_json("framework")) == role.end();
  throw ContractCheckFault(where + " 不是对象，而是" + json_kind_word(role));
}

void check_runtime_services(const ordered_json& meta, std::vector<ContractViolation>& out) {
  std::set<std::string> declared;
  const ordered_json services = meta.contains("runtime_services") ? meta["runtime_services"] : ordered_json();
  if (services.is_null()) {
    out.push_back(warning_at("RUNTIME_SERVICES_MISSING", "建议声明 runtime_services，作为运行时服务真源", "runtime_services"));
  } else if (services.is_object()) {
    for (const auto& [name, value] : services.items()) {
      declared.insert(name);
      if (!known_runtime_service(name))
        out.push_back(warning_at("RUNTIME_SERVICE_UNKNOWN", "runtime_services 包含未知服务 '" + name + "'",
                                 "runtime_services." + name));
      if (!value.is_object())
        out.push_back(error_at("RUNTIME_SERVICE_TYPE",
                               "runtime_services." + name + " 必须是对象，当前是 " + json_kind_word(value),
                               "runtime_services." + name));
    }
  } else if (services.is_array()) {
    for (size_t idx = 0; idx < services.size(); ++idx) {
      const std::string name = json_as_text(services[idx]);
      declared.insert(name);
      if (!known_runtime_service(name))
        out.push_back(warning_at("RUNTIME_SERVICE_UNKNOWN", "runtime_services 包含未知服务 '" + name + "'",
                                 element_at("runtime_services", idx)));
    }
  } else {
    out.push_back(error_at("RUNTIME_SERVICES_TYPE", "runtime_services 必须是对象或数组，当前是 " + json_kind_word(services),
                           "runtime_services"));
  }
  const ordered_json stack = meta.contains("tech_stack") ? meta["tech_stack"] : ordered_json::object();
  if (!stack.is_object()) return;
  auto non_empty = [&](const char* key) { return stack.contains(key) && !contract_falsy(stack[key]); };
  std::set<std::string> implied;  // alphabetical
  if (non_empty("frontend")) implied.insert("frontend");
  if (non_empty("backend")) implied.insert("backend");
  if (non_empty("database")) implied.insert("database");
  std::string lowered = stack.dump();
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  if (non_empty("cache") || lowered.find("redis") != std::string::npos) implied.insert("redis");
  for (const auto& name : implied)
    if (!declared.count(name))
      out.push_back(warning_at("RUNTIME_SERVICE_UNDECLARED",
                               "tech_stack 已暗示需要服务 '" + name + "'，但 runtime_services 未声明", "runtime_services"));
}

void check_runtime_targets(const ordered_json& meta, std::vector<ContractViolation>& out) {
  if (!meta.contains("runtime_targets") || meta["runtime_targets"].is_null()) return;
  const auto& targets = meta["runtime_targets"];
  if (!targets.is_array()) {
    out.push_back(error_at("RUNTIME_TARGETS_TYPE", "runtime_targets 必须是数组，当前是 " + json_kind_word(targets),
                           "runtime_targets"));
    return;
  }
  for (size_t idx = 0; idx < targets.size(); ++idx) {
    const std::string at = element_at("runtime_targets", idx);
    const auto& target = targets[idx];
    if (!target.is_object()) {
      out.push_back(error_at("RUNTIME_TARGET_TYPE", at + " 必须是对象", at));
      continue;
    }
    if (!target.contains("kind") || contract_falsy(target["kind"])) {
      out.push_back(error_at("RUNTIME_TARGET_NO_KIND", at + " 缺少 kind 字段", at));
      continue;
    }
    const std::string kind = json_as_text(target["kind"]);
    if (!target["kind"].is_string() || !known_target_kind(kind))
      out.push_back(warning_at("RUNTIME_TARGET_UNKNOWN_KIND", at + ".kind='" + kind + "' 不在已知列表中", at + ".kind"));
  }
}

std::string ascii_lower(std::string text) {
  for (auto& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return text;
}

// The milestones as objects and each one's smoke tests as objects (a null or other shape is a
// check fault).
const ordered_json& milestone_smoke_tests(const ordered_json& milestone, size_t i) {
  static const ordered_json none = ordered_json::array();
  if (!milestone.contains("smoke_tests")) return none;
  const std::string where = element_at("milestones", i) + ".smoke_tests";
  const auto& tests = array_or_fault(readable_member(milestone, "smoke_tests", where), where);
  for (size_t j = 0; j < tests.size(); ++j) {
    if (tests[j].is_null()) throw ContractCheckFault(element_at(where, j) + " 为 null");
    object_or_fault(tests[j], element_at(where, j));
  }
  return tests;
}

void check_milestones(const ordered_json& meta, std::vector<ContractViolation>& out) {
  if (!meta.contains("milestones")) return;
  const auto& milestones = array_or_fault(readable_member(meta, "milestones", "milestones"), "milestones");
  for (size_t i = 0; i < milestones.size(); ++i) {
    if (milestones[i].is_null()) throw ContractCheckFault(element_at("milestones", i) + " 为 null");
    object_or_fault(milestones[i], element_at("milestones", i));
  }
  static const std::vector<std::string> business{"登录", "注册", "认证", "auth", "login", "register", "CRUD", "增删改查"};
  if (!milestones.empty()) {
    for (const auto& test : milestone_smoke_tests(milestones[0], 0)) {
      const std::string text = ascii_lower(compact_text_at(test, "endpoint") + " " + compact_text_at(test, "path") +
                                           " " + compact_text_at(test, "name"));
      for (const auto& keyword : business)
        if (text.find(ascii_lower(keyword)) != std::string::npos)
          out.push_back(error_at("MILESTONE_1_SCOPE",
                                 "Milestone 1 不应包含业务逻辑。smoke_test 包含关键词 '" + keyword +
                                     "': " + compact_text_at(test, "name") +
                                     "。Milestone 1 应仅包含：项目脚手架、依赖安装、健康检查、容器启动。",
                                 "milestones[0].smoke_tests"));
    }
  }
  static const Pattern hardcoded_port(R"(localhost:(3000|5173|8000|8080)\b)");
  for (size_t i = 0; i < milestones.size(); ++i) {
    const auto& tests = milestone_smoke_tests(milestones[i], i);
    for (size_t j = 0; j < tests.size(); ++j) {
      const std::string url = compact_text_at(tests[j], "url");
      if (hardcoded_port.search(url))
        out.push_back(error_at("PORT_HARDCODED", "smoke_test 使用了硬编码默认端口: " + url + "。应从 allocated-ports.json 派生。",
                               element_at("milestones", i) + ".smoke_tests[" + std::to_string(j) + "].url"));
    }
  }
}

void check_verification_commands(const ordered_json& meta, std::vector<ContractViolation>& out) {
  if (!meta.contains("verification")) return;
  const auto& verification = object_or_fault(readable_member(meta, "verification", "verification"), "verification");
  static const char* const kCommands[] = {"build_command", "lint_command", "test_command"};
  for (const char* key : kCommands)
    if (verification.contains(key) && !verification[key].is_array())
      out.push_back(error_at("VERIFICATION_COMMAND_TYPE",
                             std::string("verification.") + key + " 必须是数组，当前是 " + json_kind_word(verification[key]),
                             std::string("verification.") + key));
  for (const char* role : {"frontend", "backend"}) {
    if (!verification.contains(role) || !verification[role].is_object()) continue;
    const auto& commands = verification[role];
    for (const char* key : kCommands) {
      if (!commands.contains(key)) continue;
      const auto& value = commands[key];
      if (value.is_null() || value.is_string() || value.is_array()) continue;
      const std::string at = std::string("verification.") + role + "." + key;
      out.push_back(error_at("VERIFICATION_COMMAND_TYPE", at + " 必须是字符串或数组，当前是 " + json_kind_word(value), at));
    }
  }
}

void check_project_meta(const ordered_json& meta, std::vector<ContractViolation>& out) {
  object_or_fault(meta, "project-meta.json");
  for (const char* key : {"tech_stack", "structure", "verification", "milestones"})
    if (!meta.contains(key)) out.push_back(error_at("REQUIRED_FIELD_MISSING", std::string("缺少必要字段: ") + key));
  if (meta.contains("tech_stack")) {
    const auto& stack = readable_member(meta, "tech_stack", "tech_stack");
    if (stack.is_object())
      for (const char* role : {"frontend", "backend"}) {
        const std::string at = std::string("tech_stack.") + role;
        if (stack.contains(role) && lacks_framework(stack[role], at))
          out.push_back(warning_at("TECH_STACK_INCOMPLETE", at + " 缺少 framework 字段", at));
      }
  }
  check_runtime_services(meta, out);
  check_runtime_targets(meta, out);
  check_milestones(meta, out);
  check_verification_commands(meta, out);
  if (meta.contains("milestones")) {
    const auto& milestones = meta["milestones"];
    for (size_t i = 0; i < milestones.size(); ++i) {
      const auto& milestone = milestones[i];
      const std::string at = element_at("milestones", i);
      if (!milestone.contains("smoke_tests") || contract_falsy(milestone["smoke_tests"])) {
        const std::string label = milestone.contains("name") ? json_as_text(milestone["name"]) : "#" + std::to_string(i);
        out.push_back(warning_at("MILESTONE_NO_SMOKE_TESTS", "里程碑 '" + label + "' 未定义 smoke_tests", at));
      }
      if (!milestone.contains("name") || contract_falsy(milestone["name"]))
        out.push_back(error_at("MILESTONE_NO_NAME", "里程碑 #" + std::to_string(i) + " 缺少 name 字段", at));
    }
  }
  if (meta.contains("structure")) {
    const auto& structure = object_or_fault(readable_member(meta, "structure", "structure"), "structure");
    for (const char* key : {"frontend_root", "backend_root"})
      if (!structure.contains(key))
        out.push_back(warning_at("DIRECTORY_STRUCTURE_INCOMPLETE", std::string("structure 缺少 ") + key, "structure"));
  }
}

class TestReportContractAdapter final : public TestReportContractCheck {
 public:
  TestReportCheckResult validate(const ordered_json& run) const override {
    ContractResult result = TestReportContract().validate(run);
    TestReportCheckResult out;
    out.checked = true;
    out.passed = result.passed;
    for (const auto& violation : result.errors()) out.errors.push_back(violation.message);
    return out;
  }
};

}  // namespace

ordered_json ContractViolation::to_json() const {
  ordered_json out = ordered_json::object();
  out["rule_id"] = rule_id;
  out["severity"] = severity;
  out["message"] = message;
  out["location"] = json_or_null<ordered_json>(location);
  return out;
}

std::vector<ContractViolation> ContractResult::errors() const {
  std::vector<ContractViolation> out;
  for (const auto& v : violations)
    if (v.severity == "error") out.push_back(v);
  return out;
}

std::vector<ContractViolation> ContractResult::warnings() const {
  std::vector<ContractViolation> out;
  for (const auto& v : violations)
    if (v.severity == "warning") out.push_back(v);
  return out;
}

ordered_json ContractResult::to_json() const {
  ordered_json out = ordered_json::object();
  out["passed"] = passed;
  out["errors"] = ordered_json::array();
  out["warnings"] = ordered_json::array();
  for (const auto& v : violations) out[v.severity == "error" ? "errors" : "warnings"].push_back(v.to_json());
  return out;
}

ContractResult ContractResult::of(std::vector<ContractViolation> violations) {
  ContractResult result;
  result.passed = std::none_of(violations.begin(), violations.end(),
                               [](const ContractViolation& v) { return v.severity == "error"; });
  result.violations = std::move(violations);
  return result;
}

ContractResult ContractValidator::validate(const ordered_json&) const {
  throw std::logic_error("ContractValidator.validate is not implemented");
}

ContractResult FeatureListContract::validate(const ordered_json& input) const { return validate_file(path_argument(input)); }

ContractResult FeatureListContract::validate_file(const fs::path& feature_list_path) const {
  return run_file_contract("FeatureListContract", feature_list_path, check_feature_list);
}

bool FeatureListContract::_has_circular_dependency(const ordered_json& features) {
  if (!features.is_array()) return false;
  // Node -> dependency keys; the last feature of an id gives its edges.
  std::unordered_map<std::string, std::vector<std::string>> graph;
  std::vector<std::string> order;
  for (const auto& feature : features) {
    if (!feature.is_object() || !feature.contains("id") || feature["id"].is_null()) continue;
    const std::string key = id_key(feature["id"]);
    auto [it, inserted] = graph.try_emplace(key);
    if (inserted) order.push_back(key);
    it->second.clear();
    if (feature.contains("depends_on") && feature["depends_on"].is_array())
      for (const auto& dep : feature["depends_on"]) it->second.push_back(id_key(dep));
  }
  static const std::vector<std::string> no_edges;
  auto edges_of = [&](const std::string& key) -> const std::vector<std::string>& {
    auto it = graph.find(key);
    return it == graph.end() ? no_edges : it->second;
  };
  std::unordered_set<std::string> visited, on_path;
  // Each frame: the node and the index of its next dependency.
  std::vector<std::pair<std::string, size_t>> stack;
  for (const auto& start : order) {
    if (visited.count(start)) continue;
    visited.insert(start);
    on_path.insert(start);
    stack.emplace_back(start, 0);
    while (!stack.empty()) {
      auto& [node, next] = stack.back();
      const auto& deps = edges_of(node);
      if (next == deps.size()) {
        on_path.erase(node);
        stack.pop_back();
        continue;
      }
      const std::string dep = deps[next++];
      if (!visited.count(dep)) {
        visited.insert(dep);
        on_path.insert(dep);
        stack.emplace_back(dep, 0);
      } else if (on_path.count(dep)) {
        return true;
      }
    }
  }
  return false;
}

ContractResult ProjectMetaContract::validate(const ordered_json& input) const { return validate_file(path_argument(input)); }

ContractResult ProjectMetaContract::validate_file(const fs::path& project_meta_path) const {
  return run_file_contract("ProjectMetaContract", project_meta_path, check_project_meta);
}

ContractResult TestReportContract::validate(const ordered_json& test_run) const {
  if (!test_run.is_object())
    throw std::invalid_argument("test_run 不是对象，而是" + json_kind_word(test_run));
  std::vector<ContractViolation> out;
  if (!test_run.contains("summary")) {
    out.push_back(error_at("TEST_RUN_SUMMARY_MISSING", "test_run 缺少 summary 字段"));
  } else {
    const auto& summary = test_run["summary"];
    if (!summary.is_object()) throw std::invalid_argument("summary 不是对象，而是" + json_kind_word(summary));
    for (const char* field : {"total", "passed", "failed"})
      if (!summary.contains(field))
        out.push_back(error_at("TEST_RUN_SUMMARY_FIELD", std::string("summary 缺少必要字段: ") + field,
                               std::string("summary.") + field));
  }
  if (!test_run.contains("tests")) {
    out.push_back(error_at("TEST_RUN_TESTS_MISSING", "test_run 缺少 tests 字段"));
  } else if (!test_run["tests"].is_array()) {
    out.push_back(error_at("TEST_RUN_TESTS_TYPE", "tests 必须是数组"));
  } else {
    const auto& tests = test_run["tests"];
    for (size_t i = 0; i < tests.size(); ++i) {
      const std::string at = element_at("tests", i);
      if (!tests[i].is_object()) throw std::invalid_argument(at + " 不是对象，而是" + json_kind_word(tests[i]));
      if (!tests[i].contains("name")) out.push_back(warning_at("TEST_ITEM_NAME", at + " 缺少 name 字段", at + ".name"));
      if (!tests[i].contains("status"))
        out.push_back(warning_at("TEST_ITEM_STATUS", at + " 缺少 status 字段", at + ".status"));
    }
  }
  if (!test_run.contains("framework")) out.push_back(warning_at("TEST_RUN_FRAMEWORK_MISSING", "test_run 缺少 framework 字段"));
  if (!test_run.contains("timestamp")) out.push_back(warning_at("TEST_RUN_TIMESTAMP_MISSING", "test_run 缺少 timestamp 字段"));
  return ContractResult::of(std::move(out));
}

ContractRegistry::ContractRegistry() {
  contracts_["feature-list.json"] = std::make_shared<const FeatureListContract>();
  contracts_["project-meta.json"] = std::make_shared<const ProjectMetaContract>();
}

std::vector<std::string> ContractRegistry::skill_outputs(const std::string& skill_name) {
  if (skill_name == "architect") return {"project-meta.json"};
  if (skill_name == "initializer") return {"feature-list.json", "project-meta.json"};
  return {};
}

ContractResult ContractRegistry::validate_file(const fs::path& file_path) const {
  auto it = contracts_.find(file_path.filename().string());
  if (it == contracts_.end()) return ContractResult::of({});
  return it->second->validate(ordered_json(file_path.string()));
}

std::vector<std::pair<std::string, ContractResult>> ContractRegistry::validate_after_skill_results(
    const fs::path& project_path, const std::string& skill_name) const {
  std::vector<std::pair<std::string, ContractResult>> out;
  for (const auto& name : skill_outputs(skill_name)) {
    const fs::path file = kelvory_file(project_path, name);
    std::error_code ec;
    if (!fs::exists(file, ec)) continue;
    out.emplace_back(name, validate_file(file));
  }
  return out;
}

std::map<std::string, ordered_json> ContractRegistry::validate_after_skill(const fs::path& project_path,
                                                                        const std::string& skill_name) {
  std::map<std::string, ordered_json> out;
  for (auto& [name, result] : validate_after_skill_results(project_path, skill_name)) out[name] = result.to_json();
  return out;
}

std::shared_ptr<const TestReportContractCheck> make_test_report_contract_check() {
  return std::make_shared<const TestReportContractAdapter>();
}

}  // namespace quorvanel
