#include "backend/runtime/import_analysis/run_plan.h"

#include <set>

#include <nlohmann/json.hpp>

#include "backend/runtime/import_analysis/import_analysis.h"
#include "backend/runtime/import_analysis/import_files.h"
#include "backend/runtime/import_analysis/project_tree.h"
#include "backend/utils/project_system_files.h"
#include "backend/utils/json_io.h"
#include "backend/utils/project_folders.h"

namespace quorvanel {

namespace {

using ojson = nlohmann::ordered_json;
using import_analysis::given_or;

// Runs of characters other than letters, digits, "_" and "-" become "-"; no "-" at either end;
// "compose" when nothing is left.
std::string compose_safe_id(const std::string& text) {
  std::string out;
  for (char c : text) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (keep) out.push_back(c);
    else if (out.empty() || out.back() != '-') out.push_back('-');
  }
  const size_t first = out.find_first_not_of('-');
  if (first == std::string::npos) return "compose";
  const size_t last = out.find_last_not_of('-');
  return out.substr(first, last - first + 1);
}

const std::set<std::string>& session_target_kinds() {
  static const std::set<std::string> kinds = {"fpga-board", "ios",      "android",      "harmony",
                                              "hardware",   "fpga-sim", "embedded-qemu", "embedded-board"};
  return kinds;
}

std::string target_policy(const std::string& kind) {
  if (kind == "fpga-board" || kind == "hardware" || kind == "embedded-board") return "physical_required";
  return "simulator";
}

}  // namespace

SystemPath run_plan_file(const std::filesystem::path& project_dir) {
  return SystemPath::data(project_dir, "runtime/import-run-plan.json");
}
std::filesystem::path run_plan_path(const std::filesystem::path& project_dir) { return run_plan_file(project_dir).resolved(); }

std::optional<nlohmann::ordered_json> load_run_plan(const std::filesystem::path& project_dir) {
  return load_import_json(run_plan_file(project_dir), "导入运行计划");
}

ojson generate_run_plan(const std::filesystem::path& project_dir, const ojson& analysis) {
  ProjectTree tree(project_dir);
  std::set<std::string> taken;
  ojson routes = ojson::array();

  ojson service_keys = ojson::array();
  if (analysis.contains("runtime_services") && analysis["runtime_services"].is_object())
    for (const auto& [key, value] : analysis["runtime_services"].items()) service_keys.push_back(key);
  const std::vector<std::string> composes = import_analysis::compose_files(tree);
  for (size_t i = 0; i < composes.size(); ++i) {
    const std::string folder = ProjectTree::parent_of(composes[i]);
    const std::string name = composes[i].substr(folder == "." ? 0 : folder.size() + 1);
    std::string wanted = "web-stack";
    if (i > 0) {
      const std::string folder_name = folder == "." ? std::string() : folder.substr(folder.rfind('/') + 1);
      wanted += "-" + compose_safe_id(folder_name.empty() ? std::to_string(i) : folder_name);
    }
    routes.push_back(ojson{{"id", import_analysis::take_unique_id(wanted, taken)},
                           {"kind", "docker"},
                           {"label", folder == "." ? std::string("Docker Compose 服务") : folder + " Docker Compose"},
                           {"strategy", "docker-compose"},
                           {"provider", "docker"},
                           {"root", folder},
                           {"compose_file", name},
                           {"services", service_keys},
                           {"command", "docker compose -f " + name + " up --build"},
                           {"preflight", ojson::array({"docker-daemon", "compose-file", "allocated-ports"})}});
  }

  if (analysis.contains("services") && analysis["services"].is_array())
    for (const auto& s : analysis["services"]) {
      if (!s.is_object() || !s.contains("dev_command") || !json_truthy(s["dev_command"])) continue;
      const std::string id = text_field(s, "id", json_text(s.value("id", ojson())));
      const std::string language = text_field(s, "language");
      ojson preflight = ojson::array();
      if (language == "javascript" || language == "typescript") preflight = ojson::array({"node", "package-install"});
      else if (language == "python") preflight = ojson::array({"python", "package-install"});
      routes.push_back(ojson{{"id", import_analysis::take_unique_id(id + "-native", taken)},
                             {"kind", given_or(s, "kind", "service")},
                             {"label", id + " 原生命令"},
                             {"strategy", "native-command"},
                             {"provider", "native"},
                             {"root", given_or(s, "root", ".")},
                             {"command", s["dev_command"]},
                             {"port_key", id},
                             {"preflight", preflight}});
    }

  const ojson esp = import_analysis::first_esp_idf_service(analysis);
  std::optional<std::optional<std::string>> android_root;  // looked up once, when needed
  if (analysis.contains("runtime_targets") && analysis["runtime_targets"].is_array())
    for (const auto& t : analysis["runtime_targets"]) {
      if (!t.is_object()) continue;
      const std::string kind = text_field(t, "kind");
      if (!session_target_kinds().count(kind)) continue;
      ojson route{{"id", import_analysis::take_unique_id(kind + "-run", taken)},
                  {"kind", kind},
                  {"label", kind + " 运行入口"},
                  {"strategy", "runtime-session"},
                  {"provider", kind},
                  {"target_policy", target_policy(kind)},
                  {"preflight", ojson::array({kind})}};
      if (kind == "embedded-board" && (t.contains("embedded_profile") || esp.is_object())) {
        const ojson own = t.contains("embedded_profile") && t["embedded_profile"].is_object() ? t["embedded_profile"]
                                                                                               : ojson::object();
        ojson profile = ojson::object();
        if (esp.is_object()) {
          profile["family"] = given_or(esp, "chip_family", given_or(own, "family", "esp32"));
          profile["chip"] = given_or(esp, "chip", given_or(own, "chip", "esp32"));
        }
        for (const auto& [key, value] : own.items()) profile[key] = value;
        route["embedded_profile"] = profile;
        route["build_kind"] = "embedded-espidf";
        route["source_root"] = esp.is_object() ? given_or(esp, "root", ".") : ojson(".");
      } else if (kind == "android") {
        if (!android_root) android_root = import_analysis::android_project_root(tree);
        route["build_kind"] = given_or(t, "build_kind", "android-gradle");
        route["source_root"] = given_or(t, "source_root", ojson(android_root->value_or(".")));
      } else if (kind == "ios") {
        route["build_kind"] = given_or(t, "build_kind", "ios-xcode");
        route["source_root"] = given_or(t, "source_root", ".");
      }
      routes.push_back(std::move(route));
    }

  ojson entry = nullptr;
  if (analysis.contains("default_entrypoint") && json_truthy(analysis["default_entrypoint"])) entry = analysis["default_entrypoint"];
  else if (!routes.empty()) entry = routes[0]["id"];
  ojson plan{{"schema_version", 1},
             {"status", routes.empty() ? "needs-configuration" : "ready"},
             {"routes", routes},
             {"default_entrypoint", entry},
             {"warnings", routes.empty() ? ojson::array({RUN_PLAN_NO_ROUTE_WARNING}) : ojson::array()}};
  write_import_json(project_dir, run_plan_file(project_dir), plan);
  return plan;
}

}  // namespace quorvanel
