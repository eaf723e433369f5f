#include "backend/foundation/stores/project_meta.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "backend/utils/atomic_json.h"
#include "backend/utils/damaged_file.h"
#include "backend/utils/file_lock.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/project_system_files.h"
#include "backend/utils/text_util.h"

namespace quorvanel {
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

const NamedLogger meta_log{"project_meta"};

constexpr std::chrono::milliseconds kProjectMetaLockTimeout{30000};

SystemPath status_file(const fs::path& dir) { return SystemPath::data(dir, "milestone-status.json"); }

// The domain of a milestone as text; empty when absent or not a text.
std::string domain_of(const ojson& milestone) {
  if (!milestone.is_object()) return {};
  auto it = milestone.find("domain");
  return it != milestone.end() && it->is_string() ? it->get<std::string>() : std::string();
}

ojson milestones_of(const std::optional<ojson>& meta) {
  if (!meta || !meta->is_object()) return ojson::array();
  auto it = meta->find("milestones");
  return it != meta->end() && it->is_array() ? *it : ojson::array();
}

bool dependencies_passed(const ojson& milestone, const std::set<std::string>& passed) {
  auto it = milestone.find("depends_on");
  if (it == milestone.end() || !it->is_array()) return true;
  for (const auto& dep : *it)
    if (!dep.is_string() || !passed.count(dep.get<std::string>())) return false;
  return true;
}

bool task_finished(const ojson& task) {
  if (task.value("passes", ojson(false)) == true) return true;
  auto status = task.value("status", ojson(nullptr));
  return status == "failed" || status == "wontfix" || status == "cancelled";
}

// Python's type names, as the validation messages show them.
std::string meta_type_name(const ojson& v) {
  switch (v.type()) {
    case ojson::value_t::null: return "NoneType";
    case ojson::value_t::boolean: return "bool";
    case ojson::value_t::number_integer:
    case ojson::value_t::number_unsigned: return "int";
    case ojson::value_t::number_float: return "float";
    case ojson::value_t::string: return "str";
    case ojson::value_t::array: return "list";
    case ojson::value_t::object: return "dict";
    default: return "object";
  }
}

std::string meta_text(const ojson& v) { return v.is_string() ? v.get<std::string>() : dump_line(v); }

bool is_int(const ojson& v) { return v.is_number_integer(); }

void write_status(const fs::path& dir, const MilestoneStatus& status) {
  ojson passed = ojson::array();
  std::vector<std::string> seen;
  for (const auto& d : status.passed_domains) {
    if (std::find(seen.begin(), seen.end(), d) != seen.end()) continue;
    seen.push_back(d);
    passed.push_back(d);
  }
  ojson obj{{"passed_domains", passed},
            {"pending_review_domain",
             status.pending_review_domain ? ojson(*status.pending_review_domain) : ojson(nullptr)}};
  system_files::write(status_file(dir), dump_pretty(obj), {.keep_existing_mode = true});
}

}  // namespace

SystemPath project_meta_file(const fs::path& project_dir) { return SystemPath::data(project_dir, "project-meta.json"); }
fs::path project_meta_path(const fs::path& project_dir) { return project_meta_file(project_dir).resolved(); }

const std::vector<std::string>& valid_runtime_target_kinds() {
  static const std::vector<std::string> kinds = {"fpga-sim",       "fpga-board", "embedded-qemu",
                                                 "embedded-board", "ios",        "docker",
                                                 "android",        "harmony",    "hardware"};
  return kinds;
}

std::optional<ojson> load_project_meta(const fs::path& project_dir) {
  const SystemPath path = project_meta_file(project_dir);
  if (!system_files::exists(path)) return std::nullopt;
  auto text = system_files::read(path);
  if (!text) {
    meta_log()->warn("读取 project-meta.json 失败: cannot read {}", path.display());
    return std::nullopt;
  }
  auto parsed = parse_ordered_json(*text);
  if (!parsed) {
    meta_log()->warn("读取 project-meta.json 失败: invalid JSON in {}", path.display());
    return std::nullopt;
  }
  return parsed;
}

ojson modify_project_meta(const fs::path& project_dir, const std::function<bool(ojson& meta)>& change,
                          const ProjectMetaChangeOptions& options) {
  const SystemPath path = project_meta_file(project_dir);
  system_files::create_directories(path.parent());
  const auto lock = system_files::lock(path, kProjectMetaLockTimeout);
  ojson meta = ojson::object();
  if (system_files::exists(path)) {
    auto text = system_files::read(path);
    std::optional<ojson> parsed = text ? parse_ordered_json(*text) : std::nullopt;
    if (parsed && parsed->is_object()) {
      meta = std::move(*parsed);
    } else if (options.set_damaged_aside) {
      system_files::set_damaged_aside(path);
    } else {
      throw ProjectMetaDamagedError("project-meta.json 不是有效的 JSON 对象: " + path.display());
    }
  }
  if (change(meta)) system_files::write_json(path, meta, 2);
  return meta;
}

void save_project_meta(const fs::path& project_dir, const ojson& meta) {
  const SystemPath path = project_meta_file(project_dir);
  system_files::create_directories(path.parent());
  const auto lock = system_files::lock(path, kProjectMetaLockTimeout);
  if (system_files::is_damaged_json_object(path)) system_files::set_damaged_aside(path);
  system_files::write_json(path, meta, 2);
}

std::vector<ojson> runtime_service_objects(const ojson& services, bool lone_object) {
  std::vector<ojson> out;
  if (lone_object && services.is_object()) {
    if (auto kind = services.find("kind"); kind != services.end() && kind->is_string()) return {services};
  }
  if (services.is_object() || services.is_array())
    for (const auto& service : services)
      if (service.is_object()) out.push_back(service);
  return out;
}

ojson get_runtime_targets(const fs::path& project_dir) {
  auto meta = load_project_meta(project_dir);
  if (!meta || !meta->is_object()) return ojson::array();
  auto it = meta->find("runtime_targets");
  return it != meta->end() && it->is_array() ? *it : ojson::array();
}

std::optional<ojson> get_seed_data_config(const fs::path& project_dir) {
  auto meta = load_project_meta(project_dir);
  if (!meta || !meta->is_object()) return std::nullopt;
  auto it = meta->find("seed_data");
  if (it == meta->end() || it->is_null()) return std::nullopt;
  return *it;
}

std::optional<ojson> get_triggered_milestone(const fs::path& project_dir, const ojson& features,
                                             const std::set<std::string>& passed_domains) {
  auto milestones = milestones_of(load_project_meta(project_dir));
  for (const auto& m : milestones) {
    auto domain = domain_of(m);
    if (domain.empty() || passed_domains.count(domain)) continue;
    bool any = false, all_done = true;
    if (features.is_array()) {
      for (const auto& task : features) {
        if (!task.is_object() || task.value("milestone_domain", ojson(nullptr)) != domain) continue;
        any = true;
        if (!task_finished(task)) all_done = false;
      }
    }
    if (any && all_done) return m;
  }
  return std::nullopt;
}

std::vector<ojson> get_available_milestones(const fs::path& project_dir,
                                            const std::set<std::string>& passed_domains) {
  std::vector<ojson> out;
  for (const auto& m : milestones_of(load_project_meta(project_dir))) {
    if (!m.is_object()) continue;
    if (passed_domains.count(domain_of(m))) continue;
    if (dependencies_passed(m, passed_domains)) out.push_back(m);
  }
  return out;
}

std::optional<ojson> get_active_milestone(const fs::path& project_dir,
                                          const std::set<std::string>& passed_domains) {
  auto available = get_available_milestones(project_dir, passed_domains);
  if (available.empty()) return std::nullopt;
  return available.front();
}

std::optional<ojson> get_next_unclaimed_milestone(
    const fs::path& project_dir, const std::set<std::string>& passed_domains,
    const std::map<std::string, std::string>& claimed_domains) {
  std::set<std::string> claimed;
  for (const auto& [agent, domain] : claimed_domains) claimed.insert(domain);
  for (const auto& m : get_available_milestones(project_dir, passed_domains))
    if (!claimed.count(domain_of(m))) return m;
  return std::nullopt;
}

MilestoneStatus load_milestone_status(const fs::path& project_dir) {
  MilestoneStatus status;
  auto text = system_files::read(status_file(project_dir));
  if (!text) return status;
  auto parsed = parse_ordered_json(*text);
  if (!parsed || !parsed->is_object()) return status;
  if (auto it = parsed->find("passed_domains"); it != parsed->end() && it->is_array())
    for (const auto& d : *it)
      if (d.is_string() && std::find(status.passed_domains.begin(), status.passed_domains.end(),
                                     d.get<std::string>()) == status.passed_domains.end())
        status.passed_domains.push_back(d.get<std::string>());
  if (auto it = parsed->find("pending_review_domain"); it != parsed->end() && it->is_string())
    status.pending_review_domain = it->get<std::string>();
  return status;
}

std::set<std::string> get_passed_domains(const fs::path& project_dir) {
  auto status = load_milestone_status(project_dir);
  return {status.passed_domains.begin(), status.passed_domains.end()};
}

void save_milestone_status(const fs::path& project_dir, const std::vector<std::string>& passed_domains,
                           const std::optional<std::string>& pending_review_domain) {
  write_status(project_dir, {passed_domains, pending_review_domain});
}

void mark_milestone_passed(const fs::path& project_dir, const std::string& domain) {
  auto status = load_milestone_status(project_dir);
  status.passed_domains.push_back(domain);
  status.pending_review_domain.reset();
  write_status(project_dir, status);
}

void set_pending_review(const fs::path& project_dir, const std::string& domain) {
  auto status = load_milestone_status(project_dir);
  status.pending_review_domain = domain;
  write_status(project_dir, status);
}

ojson MetaValidation::to_json() const {
  return ojson{{"valid", valid}, {"errors", errors}, {"warnings", warnings}};
}

std::vector<std::string> validate_milestone_structure(const ojson& milestone) {
  std::vector<std::string> errors;
  if (!milestone.is_object()) return {"里程碑必须是对象"};
  for (const char* field :
       {"id", "name", "description", "deadline_feature_index", "required_features", "smoke_tests"})
    if (!milestone.contains(field)) errors.push_back(std::string("缺少必需字段: ") + field);
  if (milestone.contains("id") && !is_int(milestone["id"])) errors.push_back("id 必须是整数");
  if (milestone.contains("deadline_feature_index") && !is_int(milestone["deadline_feature_index"]))
    errors.push_back("deadline_feature_index 必须是整数");
  if (milestone.contains("required_features") && !milestone["required_features"].is_array())
    errors.push_back("required_features 必须是数组");
  if (milestone.contains("smoke_tests") && !milestone["smoke_tests"].is_array())
    errors.push_back("smoke_tests 必须是数组");
  return errors;
}

MetaValidation validate_project_meta_object(const std::optional<ojson>& meta) {
  MetaValidation v;
  if (!meta || !meta->is_object()) {
    v.errors.push_back("project-meta.json 不存在");
    return v;
  }
  const auto& m = *meta;
  for (const char* field : {"architecture", "tech_stack", "structure", "verification", "milestones"})
    if (!m.contains(field)) v.errors.push_back(std::string("缺少必需字段: ") + field);
  if (m.contains("architecture")) {
    const auto& arch = m["architecture"];
    static const std::vector<std::string> kinds = {"frontend-backend-separated", "monorepo",
                                                   "backend-only", "frontend-only"};
    if (!arch.is_string() ||
        std::find(kinds.begin(), kinds.end(), arch.get<std::string>()) == kinds.end())
      v.errors.push_back("无效的架构类型: " + meta_text(arch));
  }
  if (m.contains("milestones")) {
    const auto& ms = m["milestones"];
    if (!ms.is_array()) {
      v.errors.push_back("milestones 必须是数组");
    } else if (ms.size() < 2) {
      v.warnings.push_back("建议至少定义 2 个里程碑（可启动、可演示）");
    } else {
      for (size_t i = 0; i < ms.size(); ++i)
        for (const auto& e : validate_milestone_structure(ms[i]))
          v.errors.push_back("里程碑 " + std::to_string(i + 1) + ": " + e);
    }
  }
  if (m.contains("platforms")) {
    const auto& ps = m["platforms"];
    if (!ps.is_array()) {
      v.errors.push_back("platforms 必须是数组");
    } else {
      for (const auto& p : ps)
        if (!p.is_string()) v.errors.push_back("platforms 元素必须是字符串，当前: " + meta_type_name(p));
    }
  }
  if (m.contains("runtime_targets")) {
    const auto& ts = m["runtime_targets"];
    if (!ts.is_array()) {
      v.errors.push_back("runtime_targets 必须是数组");
    } else {
      const auto& kinds = valid_runtime_target_kinds();
      for (size_t i = 0; i < ts.size(); ++i) {
        auto idx = std::to_string(i);
        if (!ts[i].is_object()) {
          v.errors.push_back("runtime_targets[" + idx + "] 必须是对象");
        } else if (!ts[i].contains("kind")) {
          v.errors.push_back("runtime_targets[" + idx + "] 缺少 kind 字段");
        } else {
          auto kind = meta_text(ts[i]["kind"]);
          if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end())
            v.warnings.push_back("runtime_targets[" + idx + "].kind='" + kind + "' 不在已知列表中");
        }
      }
    }
  }
  v.valid = v.errors.empty();
  return v;
}

MetaValidation validate_project_meta(const fs::path& project_dir) {
  return validate_project_meta_object(load_project_meta(project_dir));
}

bool verification_command_given(const ojson& value) {
  if (value.is_null()) return false;
  if (value.is_string()) return !trim(value.get<std::string>()).empty();
  if (value.is_array() || value.is_object()) return !value.empty();
  return true;
}

std::optional<std::string> missing_verification_commands(const std::optional<ojson>& meta) {
  if (!meta || !meta->is_object()) return "project-meta.json 不是有效的 JSON 对象";
  auto verification = meta->find("verification");
  if (verification == meta->end() || !verification->is_object()) return "缺少 verification 对象";
  auto names_command = [](const ojson& object) {
    for (const char* key : VERIFICATION_COMMAND_KEYS)
      if (auto it = object.find(key); it != object.end() && verification_command_given(*it)) return true;
    return false;
  };
  if (names_command(*verification)) return std::nullopt;
  std::vector<std::string> keys;
  for (const auto& [key, value] : verification->items()) {
    keys.push_back(key);
    if ((key == "frontend" || key == "backend") && value.is_object()) {
      if (names_command(value)) return std::nullopt;
      for (const auto& [inner, unused] : value.items()) keys.push_back(key + "." + inner);
    }
  }
  std::string found;
  for (const auto& key : keys) found += (found.empty() ? "" : "、") + key;
  return "verification 中没有平台会运行的命令（build_command、lint_command、test_command 都没有）" +
         (found.empty() ? std::string("，verification 是空的") : "，现有的键：" + found);
}

}  // namespace quorvanel
