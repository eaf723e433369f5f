#include "backend/runtime/import_analysis/import_analysis.h"

#include <algorithm>
#include <map>
#include <system_error>

#include <nlohmann/json.hpp>

#include "backend/agents/structured_cli_call.h"
#include "backend/foundation/settings/project_config.h"
#include "backend/runtime/import_analysis/import_files.h"
#include "backend/utils/project_system_files.h"
#include "backend/runtime/import_analysis/project_tree.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/pcre_pattern.h"
#include "backend/utils/project_folders.h"
#include "backend/utils/text_util.h"
#include "backend/utils/utf8.h"

namespace quorvanel::import_analysis {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

auto import_analysis_log() {
  static auto logger = get_logger("import_analysis");
  return logger;
}

// At most this many files of one name take part.
constexpr size_t kMaxFilesOfAName = 20;
// How much of a build file the rules read, and of each file in the code summary.
constexpr size_t kRuleReadBytes = 256 * 1024;
constexpr size_t kSummaryFileChars = 3000;
constexpr size_t kPromptAnalysisChars = 20000;
constexpr size_t kPromptSummaryChars = 40000;
constexpr size_t kAndroidMarkerChars = 8000;

const std::vector<std::string>& compose_names() {
  static const std::vector<std::string> names = {"docker-compose.yml", "docker-compose.yaml", "compose.yml",
                                                 "compose.yaml"};
  return names;
}

const std::vector<std::string>& gradle_markers() {
  static const std::vector<std::string> names = {"settings.gradle", "settings.gradle.kts", "build.gradle",
                                                 "build.gradle.kts"};
  return names;
}

std::string base_name(const std::string& rel) {
  auto slash = rel.rfind('/');
  return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

// The first group of the pattern's first match, or "".
std::string first_group(const Pattern& pattern, const std::string& text) {
  auto match = pattern.search(text);
  return match && match->size() > 1 ? (*match)[1] : std::string();
}

// ---- the rule scan ----

class RuleScan {
 public:
  RuleScan(const fs::path& project_dir) : dir_(project_dir), tree_(project_dir) {}

  ProjectTree& tree() { return tree_; }

  std::string read(const std::string& rel, size_t max_bytes = kRuleReadBytes) {
    return tree_.read(rel, max_bytes).value_or(std::string());
  }

  // The declared port of the first file of the folder whose text names one.
  ojson detect_port_in_dir(const std::string& rel_dir) {
    static const Pattern port_pattern(R"((?:port|PORT)\D{0,20}([1-9][0-9]{2,4}))");
    std::vector<std::string> candidates;
    const auto names = tree_.names_in(rel_dir);
    for (const auto& n : names)
      if (n.starts_with("vite.config.")) candidates.push_back(n);
    candidates.push_back(".env");
    candidates.push_back(".env.example");
    candidates.push_back("package.json");
    for (const auto& n : names)
      if (n.ends_with(".py")) candidates.push_back(n);
    for (const auto& name : candidates) {
      const std::string rel = ProjectTree::join(rel_dir, name);
      if (!tree_.has_file(rel)) continue;
      auto text = tree_.read(rel, kRuleReadBytes);
      if (!text) continue;
      std::string port = first_group(port_pattern, *text);
      if (!port.empty()) return std::stoi(port);
    }
    return nullptr;
  }

  std::string folder_name(const std::string& rel_dir) const {
    return rel_dir == "." ? dir_.filename().string() : base_name(rel_dir);
  }

  ojson node_service(const std::string& file) {
    const std::string folder = ProjectTree::parent_of(file);
    ojson package = parse_ordered_json(read(file)).value_or(ojson::object());
    if (!package.is_object()) package = ojson::object();
    std::set<std::string> deps;
    for (const char* key : {"dependencies", "devDependencies"})
      if (package.contains(key) && package[key].is_object())
        for (const auto& [name, version] : package[key].items()) deps.insert(to_lower(name));
    std::string framework = "node";
    for (const char* f : {"next", "vite", "react", "vue", "express"})
      if (deps.count(f)) {
        framework = f;
        break;
      }
    const bool web = framework == "next" || framework == "vite" || framework == "react" || framework == "vue";
    bool typescript = deps.count("typescript") || tree_.has_file(ProjectTree::join(folder, "tsconfig.json")) ||
                      tree_.any_with_suffix(ProjectTree::join(folder, "src"), {".ts"});
    for (const auto& n : tree_.names_in(folder))
      if (n.ends_with(".ts") && tree_.has_file(ProjectTree::join(folder, n))) typescript = true;
    const bool vite = tree_.has_file(ProjectTree::join(folder, "vite.config.ts")) ||
                      tree_.has_file(ProjectTree::join(folder, "vite.config.js"));
    const ojson scripts = package.contains("scripts") && package["scripts"].is_object() ? package["scripts"] : ojson::object();
    auto script = [&](const char* name) {
      return scripts.contains(name) ? ojson(std::string("npm run ") + name) : ojson(nullptr);
    };
    return ojson{{"id", web ? "frontend" : "node"},
                 {"kind", web ? "frontend" : "backend"},
                 {"root", folder},
                 {"language", typescript ? "typescript" : "javascript"},
                 {"framework", framework},
                 {"build_tool", vite ? ojson("vite") : ojson(nullptr)},
                 {"dev_command", script("dev")},
                 {"build_command", script("build")},
                 {"test_command", script("test")},
                 {"declared_port", detect_port_in_dir(folder)},
                 {"port_source", "package/vite/env"}};
  }

  ojson python_service(const std::string& file) {
    const std::string folder = ProjectTree::parent_of(file);
    const std::string text = to_lower(read(file));
    std::string framework = "python";
    for (const char* f : {"fastapi", "django", "flask"})
      if (text.find(f) != std::string::npos) {
        framework = f;
        break;
      }
    ojson dev = nullptr;
    if (framework == "fastapi") dev = "python -m uvicorn main:app --reload";
    if (framework == "django") dev = "python manage.py runserver";
    if (framework == "flask") dev = "python -m flask run";
    return ojson{{"id", "backend"},      {"kind", "backend"},         {"root", folder},
                 {"language", "python"}, {"framework", framework},     {"build_tool", nullptr},
                 {"dev_command", dev},   {"build_command", nullptr},   {"test_command", "pytest"},
                 {"declared_port", detect_port_in_dir(folder)},        {"port_source", base_name(file)}};
  }

  // The `sdkconfig.defaults` files beside a `CMakeLists.txt` naming IDF_PATH.
  std::vector<std::string> esp_idf_sdkconfigs() {
    std::vector<std::string> out;
    for (const auto& file : tree_.find_named("sdkconfig.defaults", kMaxFilesOfAName)) {
      const std::string folder = ProjectTree::parent_of(file);
      if (read(ProjectTree::join(folder, "CMakeLists.txt")).find("IDF_PATH") != std::string::npos) out.push_back(file);
    }
    return out;
  }

  ojson esp_idf_service(const std::string& sdkconfig) {
    static const Pattern project_pattern(R"(project\((\w+)\))");
    static const Pattern target_pattern(R"re(CONFIG_IDF_TARGET="(\w+)")re");
    const std::string folder = ProjectTree::parent_of(sdkconfig);
    std::string name = first_group(project_pattern, read(ProjectTree::join(folder, "CMakeLists.txt")));
    if (name.empty()) name = folder_name(folder);
    std::string chip = first_group(target_pattern, read(sdkconfig));
    if (chip.empty()) chip = "esp32";
    return ojson{{"id", name},
                 {"kind", "embedded"},
                 {"root", folder},
                 {"language", "c"},
                 {"framework", "esp-idf"},
                 {"build_tool", "idf.py"},
                 {"dev_command", "idf.py flash monitor"},
                 {"build_command", "idf.py build"},
                 {"test_command", nullptr},
                 {"declared_port", nullptr},
                 {"port_source", nullptr},
                 {"chip", chip},
                 {"chip_family", chip_to_family(chip)}};
  }

  ojson detect_services(const std::vector<std::string>& composes) {
    ojson services = ojson::array();
    std::set<std::string> taken;
    auto add = [&](ojson service) {
      service["id"] = take_unique_id(service["id"].get<std::string>(), taken);
      services.push_back(std::move(service));
    };
    for (const auto& file : tree_.find_named("package.json", kMaxFilesOfAName)) add(node_service(file));
    for (const auto& file : tree_.find_named("pyproject.toml", kMaxFilesOfAName)) add(python_service(file));
    for (const auto& file : tree_.find_named("requirements.txt", kMaxFilesOfAName)) {
      const std::string folder = ProjectTree::parent_of(file);
      bool served = false;
      for (const auto& s : services)
        if (s.value("root", "") == folder) served = true;
      if (!served) add(python_service(file));
    }
    for (const auto& file : esp_idf_sdkconfigs()) add(esp_idf_service(file));
    static const Pattern compose_service(R"((?m)^  ([A-Za-z0-9_-]+):\s*$)");
    for (const auto& file : composes) {
      for (const auto& match : compose_service.find_all(read(file))) {
        const std::string name = match.size() > 1 ? match[1] : std::string();
        if (name.empty() || taken.count(name)) continue;
        std::string kind = "backend";
        if (name == "db" || name == "mysql" || name == "database" || name == "postgres") kind = "database";
        else if (name.find("redis") != std::string::npos) kind = "redis";
        add(ojson{{"id", name},
                  {"kind", kind},
                  {"root", ProjectTree::parent_of(file)},
                  {"language", "unknown"},
                  {"framework", "docker-compose"},
                  {"build_tool", nullptr},
                  {"dev_command", nullptr},
                  {"build_command", nullptr},
                  {"test_command", nullptr},
                  {"declared_port", nullptr},
                  {"port_source", file}});
      }
    }
    return services;
  }

  ojson detect_runtime_targets(bool has_compose, const ojson& runtime_services, const ojson& services,
                               const std::optional<std::string>& android_root) {
    std::vector<std::string> kinds;
    if (has_compose || !runtime_services.empty()) kinds.push_back("docker");
    if (android_root || tree_.has_dir("android")) kinds.push_back("android");
    bool ios = tree_.has_dir("ios");
    for (const auto& n : tree_.names_in("."))
      if (n.ends_with(".xcodeproj") || n.ends_with(".xcworkspace")) ios = true;
    if (ios) kinds.push_back("ios");
    if (tree_.has_file("oh-package.json5") || tree_.has_dir("entry")) kinds.push_back("harmony");
    if (tree_.any_with_suffix(".", {".qemu"}) || tree_.has_dir("qemu")) kinds.push_back("embedded-qemu");
    if (tree_.any_with_suffix(".", {".v", ".sv"})) kinds.push_back("fpga-sim");

    ojson targets = ojson::array();
    for (const auto& s : services) {
      if (s.value("framework", "") != "esp-idf") continue;
      const std::string chip = text_field(s, "chip", "esp32");
      const std::string family = text_field(s, "chip_family", chip_to_family(chip));
      targets.push_back(ojson{{"kind", "embedded-board"},
                              {"machine", family},
                              {"embedded_profile", {{"family", family}, {"chip", chip}}}});
      break;
    }
    for (const auto& kind : kinds) {
      ojson target{{"kind", kind}};
      if (kind == "android") {
        target["source_root"] = android_root.value_or(".");
        target["build_kind"] = "android-gradle";
      }
      targets.push_back(std::move(target));
    }
    return targets;
  }

 private:
  fs::path dir_;
  ProjectTree tree_;
};

bool android_gradle_root(ProjectTree& tree, const std::string& folder) {
  if (!tree.has_dir(folder)) return false;
  bool marker = false;
  for (const auto& m : gradle_markers())
    if (tree.has_file(ProjectTree::join(folder, m))) marker = true;
  if (!marker) return false;
  std::vector<std::string> files = gradle_markers();
  files.push_back("app/build.gradle");
  files.push_back("app/build.gradle.kts");
  std::string joined;
  for (const auto& f : files) {
    auto text = tree.read(ProjectTree::join(folder, f), kAndroidMarkerChars * 4);
    if (!text) continue;
    joined += utf8_prefix(*text, kAndroidMarkerChars);
    joined += "\n";
  }
  joined = to_lower(joined);
  return joined.find("com.android.application") != std::string::npos ||
         joined.find("com.android.library") != std::string::npos || joined.find("android {") != std::string::npos;
}

ojson rule_scan(const std::string& project_id, const fs::path& project_dir) {
  RuleScan scan(project_dir);
  const std::vector<std::string> composes = compose_files(scan.tree());
  ojson services = scan.detect_services(composes);
  ojson runtime_services = ojson::object();
  for (const auto& s : services) {
    ojson entry{{"kind", runtime_service_kind(text_field(s, "kind"))}, {"root", s.value("root", ojson("."))}};
    if (s.contains("chip")) entry["chip"] = s["chip"];
    if (s.contains("chip_family")) entry["chip_family"] = s["chip_family"];
    runtime_services[text_field(s, "id")] = std::move(entry);
  }
  const std::optional<std::string> android_root = android_project_root(scan.tree());
  ojson targets = scan.detect_runtime_targets(!composes.empty(), runtime_services, services, android_root);
  if (android_root && !runtime_services.contains("android"))
    runtime_services["android"] = ojson{{"kind", "android"}, {"root", *android_root}};
  ojson declared = ojson::object();
  for (const auto& s : services)
    if (s.contains("declared_port") && s["declared_port"].is_number_integer()) declared[text_field(s, "id")] = s["declared_port"];
  ojson warnings = ojson::array();
  if (services.empty()) warnings.push_back(NO_SERVICE_WARNING);
  return ojson{{"schema_version", 1},
               {"project_id", project_id},
               {"status", "pending-confirmation"},
               {"architecture", architecture_for(services)},
               {"services", services},
               {"runtime_services", runtime_services},
               {"runtime_targets", targets},
               {"ports", {{"declared", declared}, {"allocated", ojson::object()}}},
               {"confidence", {{"services", services.empty() ? "low" : "high"}, {"ports", "medium"}}},
               {"warnings", warnings},
               {"source", "heuristic"}};
}

// ---- the AI refinement ----

std::string code_summary(ProjectTree& tree) {
  static const std::vector<std::string> names = {
      "package.json",     "vite.config.ts",      "vite.config.js", "next.config.js", "pyproject.toml",
      "requirements.txt", "go.mod",              "pom.xml",        "Cargo.toml",     "pubspec.yaml",
      "docker-compose.yml", "docker-compose.yaml", "build.gradle", "settings.gradle", "oh-package.json5",
      "sdkconfig.defaults", "CMakeLists.txt",    "idf_component.yml"};
  std::vector<std::string> blocks;
  size_t chars = 0;
  for (const auto& name : names) {
    for (const auto& rel : tree.find_named(name, kMaxFilesOfAName)) {
      if (chars > kPromptSummaryChars) break;  // the prompt keeps no more than this
      auto text = tree.read(rel, kSummaryFileChars * 4);
      if (!text) continue;
      std::string block = "--- " + rel + " ---\n" + std::string(utf8_prefix(*text, kSummaryFileChars));
      chars += utf8_length(block);
      blocks.push_back(std::move(block));
    }
  }
  return join(blocks, "\n\n");
}

ojson refinement_schema() {
  const ojson text_or_null_type = {{"type", ojson::array({"string", "null"})}};
  ojson service_properties = ojson::object();
  for (const char* key : {"id", "kind", "root", "language", "framework"}) service_properties[key] = {{"type", "string"}};
  for (const char* key : {"build_tool", "dev_command", "build_command", "test_command", "port_source", "chip", "chip_family"})
    service_properties[key] = text_or_null_type;
  service_properties["declared_port"] = {{"type", ojson::array({"integer", "null"})}};
  return ojson{
      {"type", "object"},
      {"properties",
       {{"schema_version", {{"type", "integer"}}},
        {"architecture", {{"type", "string"}}},
        {"services",
         {{"type", "array"},
          {"items",
           {{"type", "object"},
            {"properties", service_properties},
            {"required", ojson::array({"id", "kind", "root", "language", "framework"})},
            {"additionalProperties", true}}}}},
        {"runtime_services", {{"type", "object"}}},
        {"runtime_targets",
         {{"type", "array"},
          {"items",
           {{"type", "object"},
            {"properties", {{"kind", {{"type", "string"}}}}},
            {"required", ojson::array({"kind"})},
            {"additionalProperties", true}}}}},
        {"ports", {{"type", "object"}}},
        {"confidence", {{"type", "object"}}},
        {"warnings", {{"type", "array"}, {"items", {{"type", "string"}}}}}}},
      {"required", ojson::array({"schema_version", "architecture", "services", "runtime_services", "runtime_targets",
                                 "ports", "warnings"})},
      {"additionalProperties", true}};
}

const char* REFINEMENT_SYSTEM_PROMPT =
    "你是导入项目运行时分析器。根据已有代码摘要修正服务、语言、端口、运行命令和运行目标，只输出 JSON。";

std::string refinement_message(const ojson& analysis, const std::string& summary) {
  const std::string analysis_text = dump_pretty(analysis);
  std::vector<std::string> lines = {"请基于导入项目代码摘要修正运行时分析结果。",
                                    "",
                                    "要求：",
                                    "- 不要凭空添加不存在的服务。",
                                    "- 保留用户代码中能确认的 dev/build/test 命令。",
                                    "- 识别 Web/API、Android、iOS、HarmonyOS、嵌入式、FPGA、硬件目标。",
                                    "- 原始端口只作为 declared_port，不作为平台端口。",
                                    "",
                                    "=== 规则扫描结果 ===",
                                    std::string(utf8_prefix(analysis_text, kPromptAnalysisChars)),
                                    "",
                                    "=== 代码摘要 ===",
                                    std::string(utf8_prefix(summary, kPromptSummaryChars))};
  return join(lines, "\n") + "\n";
}

// The agent's answer completed from the rule scan.
ojson refined_analysis(ojson answer, const ojson& scanned, const std::string& project_id) {
  if (!answer.contains("project_id")) answer["project_id"] = project_id;
  if (!answer.contains("confidence")) answer["confidence"] = scanned["confidence"];
  std::map<std::string, ojson> chips;
  for (const auto& s : scanned["services"])
    if (s.contains("chip")) chips[text_field(s, "id")] = s["chip"];
  if (answer.contains("services") && answer["services"].is_array())
    for (auto& s : answer["services"]) {
      if (!s.is_object() || s.contains("chip") || !s.contains("id") || !s["id"].is_string()) continue;
      auto it = chips.find(s["id"].get<std::string>());
      if (it != chips.end()) s["chip"] = it->second;
    }
  answer["status"] = "pending-confirmation";
  answer["source"] = "ai";
  return answer;
}

bool stop_requested(const std::function<bool()>& should_stop) { return should_stop && should_stop(); }

}  // namespace

// ---- shared rules ----

ojson first_esp_idf_service(const ojson& analysis) {
  if (analysis.is_object() && analysis.contains("services") && analysis["services"].is_array())
    for (const auto& s : analysis["services"])
      if (s.is_object() && s.value("framework", ojson()) == "esp-idf") return s;
  return nullptr;
}

ojson given_or(const ojson& object, const char* key, const ojson& fallback) {
  if (object.is_object() && object.contains(key) && json_truthy(object[key])) return object[key];
  return fallback;
}

std::string take_unique_id(const std::string& wanted, std::set<std::string>& taken) {
  std::string id = wanted;
  for (int n = 2; taken.count(id); ++n) id = wanted + "-" + std::to_string(n);
  taken.insert(id);
  return id;
}

std::string runtime_service_kind(const std::string& service_kind) {
  if (service_kind == "frontend") return "web";
  if (service_kind == "backend") return "api";
  return service_kind;
}

std::string architecture_for(const ojson& services) {
  bool frontend = false, backend = false;
  if (services.is_array())
    for (const auto& s : services) {
      const std::string kind = text_field(s, "kind");
      frontend = frontend || kind == "frontend";
      backend = backend || kind == "backend";
    }
  if (frontend && backend) return "frontend-backend-separated";
  if (frontend) return "frontend-only";
  if (backend) return "backend-only";
  return "unknown";
}

std::string chip_to_family(const std::string& chip) {
  const std::string c = to_lower(chip);
  if (c.starts_with("esp")) return "esp32";
  if (c.starts_with("stm32")) return "stm32";
  if (c.starts_with("nrf")) return "nrf52";
  if (c.starts_with("rp2")) return "rp2040";
  if (c.find("riscv") != std::string::npos || c.find("risc-v") != std::string::npos) return "riscv";
  if (c.starts_with("avr") || c.starts_with("atmega")) return "avr";
  if (c.starts_with("msp")) return "ti-msp";
  return c;
}

std::vector<std::string> compose_files(const ProjectTree& tree) {
  std::vector<std::string> out;
  for (const auto& name : compose_names())
    if (tree.has_file(name)) out.push_back(name);
  for (const auto& rel : tree.files()) {
    if (out.size() >= kMaxFilesOfAName) break;
    if (ProjectTree::parent_of(rel) == ".") continue;
    const std::string name = base_name(rel);
    if (std::find(compose_names().begin(), compose_names().end(), name) != compose_names().end()) out.push_back(rel);
  }
  if (out.size() > kMaxFilesOfAName) out.resize(kMaxFilesOfAName);
  return out;
}

std::optional<std::string> android_project_root(ProjectTree& tree) {
  for (const char* folder : {"android", "."})
    if (android_gradle_root(tree, folder)) return std::string(folder);
  for (const auto& marker : gradle_markers())
    for (const auto& rel : tree.find_named(marker, SIZE_MAX)) {
      const std::string folder = ProjectTree::parent_of(rel);
      if (android_gradle_root(tree, folder)) return folder;
    }
  return std::nullopt;
}

// ---- the operations ----

SystemPath analysis_file(const fs::path& project_dir) { return SystemPath::data(project_dir, "import-runtime-analysis.json"); }
fs::path analysis_path(const fs::path& project_dir) { return analysis_file(project_dir).resolved(); }

ojson analyze_project(const std::string& project_id, const fs::path& project_dir) {
  ojson analysis = rule_scan(project_id, project_dir);
  write_import_json(project_dir, analysis_file(project_dir), analysis);
  return analysis;
}

ojson analyze_project_ai(const std::string& project_id, const fs::path& project_dir,
                         const std::function<bool()>& should_stop,
                         const std::function<void(const ojson&)>& on_event) {
  const ojson scanned = analyze_project(project_id, project_dir);
  if (stop_requested(should_stop)) throw StructuredCallCancelled();
  try {
    ProjectTree tree(project_dir);
    const std::string summary = code_summary(tree);
    if (!summary.empty()) {
      StructuredCallOptions options{.provider_instance_id = ProjectConfig(project_dir).get_effective_provider_instance_id("product_gen"),
                                    .should_stop = should_stop,
                                    .project_id = project_id,
                                    .on_event = on_event};
      StructuredCallResult answer = _run_cli_json_schema(project_dir, REFINEMENT_SYSTEM_PROMPT,
                                                         refinement_message(scanned, summary), refinement_schema(), options);
      if (stop_requested(should_stop)) throw StructuredCallCancelled();
      if (answer.output.is_object()) {
        ojson refined = refined_analysis(std::move(answer.output), scanned, project_id);
        write_import_json(project_dir, analysis_file(project_dir), refined);
        return refined;
      }
    }
  } catch (const StructuredCallCancelled&) {
    throw;
  } catch (const std::exception& e) {
    if (stop_requested(should_stop)) throw StructuredCallCancelled();
    import_analysis_log()->warn("导入运行配置 AI 分析失败，使用规则扫描结果: {}", e.what());
  }
  ojson fallback = scanned;
  fallback["source"] = "heuristic";
  write_import_json(project_dir, analysis_file(project_dir), fallback);
  return fallback;
}

std::optional<ojson> load_analysis(const fs::path& project_dir) {
  return load_import_json(analysis_file(project_dir), "导入运行配置分析");
}

ojson save_analysis(const fs::path& project_dir, const ojson& analysis, const std::string& status) {
  ojson copy = analysis.is_object() ? analysis : ojson::object();
  copy["status"] = status;
  write_import_json(project_dir, analysis_file(project_dir), copy);
  return copy;
}

ojson dismiss_analysis(const fs::path& project_dir) {
  auto lock = lock_import_files(project_dir);
  std::optional<ojson> stored = load_analysis(project_dir);
  ojson analysis = stored && stored->is_object() ? *stored : ojson{{"schema_version", 1}};
  return save_analysis(project_dir, analysis, "dismissed");
}

}  // namespace quorvanel::import_analysis
