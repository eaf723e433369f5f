/*
 * Gives each task object in a list a verification status, a results array and a matrix of check
 * steps, leaving whatever is already there. The project's runtime kinds and capabilities are
 * worked out once per call from the project meta and the runtime profile on disk. A task's
 * description may then narrow those kinds, and each kind left is expanded into its fixed step
 * list. The helpers hold no shared state and return new values; the task list passed in is the one
 * thing changed, and saving it is up to the caller.
 */
#include "backend/foundation/stores/task_verification.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/text_util.h"
#include "backend/utils/project_system_files.h"

namespace quorvanel::task_verification {
namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// The non-empty text entries of a list value, trimmed and in lower case.
std::vector<std::string> verification_lower_texts(const ordered_json& value) {
  std::vector<std::string> out;
  // A missing or wrongly typed field reads as an empty list, so callers can pass the result of
  // verification_field unchecked.
  if (!value.is_array()) return out;
  for (const auto& item : value) {
    if (!item.is_string()) continue;
    std::string text = to_lower(trim(item.get<std::string>()));
    if (!text.empty()) out.push_back(std::move(text));
  }
  return out;
}

// Returns a copy of the member, with null standing for both an absent key and a non-object `obj`.
// Callers therefore need just one type test on the result.
ordered_json verification_field(const ordered_json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? ordered_json(nullptr) : *it;
}

bool verification_has(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Prefix test, so a runtime with a suffix still counts: "android-34" matches "android". Platforms
// go through verification_has instead and must match exactly.
bool verification_any_starts(const std::vector<std::string>& list, std::string_view prefix) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; });
}

ordered_json verification_step(const char* id, const char* type, const char* policy, const char* level = "required") {
  return ordered_json{{"id", id}, {"type", type}, {"level", level}, {"target_policy", policy}};
}

// Adds `capabilities` even when the set is empty, as an empty array. The std::set supplies the
// sorted order without repeats.
ordered_json verification_with_caps(ordered_json step, const std::set<std::string>& capabilities) {
  step["capabilities"] = ordered_json::array();
  for (const auto& c : capabilities) step["capabilities"].push_back(c);
  return step;
}

// The kinds a description narrows a task to; nullopt when no rule applies.
std::optional<std::vector<std::string>> verification_narrowed(const std::string& description,
                                                              const std::vector<std::string>& kinds) {
  // Plain substring search in a description the caller has already put in lower case, so the words
  // listed here must be lower case too.
  auto mentions = [&](std::initializer_list<const char*> words) {
    return std::any_of(words.begin(), words.end(),
                       [&](const char* w) { return description.find(w) != std::string::npos; });
  };
  // Filters `kinds` and keeps its order; it can't add a kind the project lacks, so the result may
  // be empty.
  auto keep = [&](auto predicate) {
    std::vector<std::string> out;
    std::copy_if(kinds.begin(), kinds.end(), std::back_inserter(out), predicate);
    return out;
  };
  auto is = [](std::string_view wanted) { return [wanted](const std::string& k) { return k == wanted; }; };
  // The rules run from top to bottom and the first match decides. "Sync android and ios login"
  // keeps android alone, because the ios rule is not reached.
  if (mentions({"android", "安卓"})) return keep(is("android"));
  if (mentions({"ios", "iphone"})) return keep(is("ios"));
  if (mentions({"harmony", "鸿蒙"})) return keep(is("harmony"));
  if (mentions({"嵌入式", "firmware", "固件", "mcu", "stm32"}))
    return keep([](const std::string& k) { return k.rfind("embedded", 0) == 0; });
  // Device work keeps the kinds that can involve a real device. The simulated ones, embedded-qemu
  // and fpga-sim, drop out along with docker.
  if (mentions({"硬件", "serial", "串口", "modbus", "can", "bluetooth", "蓝牙"}))
    return keep([](const std::string& k) {
      return k == "ios" || k == "android" || k == "harmony" || k == "hardware" || k == "embedded-board";
    });
  // nullopt means "no rule matched, keep every kind". It differs from an empty list, which means a
  // rule matched but the project has none of its kinds.
  return std::nullopt;
}

}  // namespace

ordered_json _load_runtime_profile(const fs::path& project_dir) {
  auto text = system_files::read(SystemPath::data(project_dir, "product/runtime-profile.json"));
  if (!text) return ordered_json::object();
  auto parsed = parse_ordered_json(*text);
  if (!parsed || !parsed->is_object()) return ordered_json::object();
  return std::move(*parsed);
}

std::vector<std::string> _runtime_kinds_from_meta(const ordered_json& meta, const ordered_json& profile) {
  // The set removes repeats when several sources imply the same kind, and its sorted order becomes
  // the key order of each matrix.
  std::set<std::string> kinds;
  auto targets = verification_field(meta, "runtime_targets");
  if (targets.is_array())
    for (const auto& t : targets) {
      // The kind is trimmed but keeps its letter case, and it need not be one of the known names;
      // an unknown one gets the generic smoke step later.
      std::string kind = trim(text_field(t, "kind"));
      if (!kind.empty()) kinds.insert(kind);
    }
  std::vector<std::string> platforms = verification_lower_texts(verification_field(meta, "platforms"));
  for (auto& p : verification_lower_texts(verification_field(profile, "platforms"))) platforms.push_back(std::move(p));
  std::vector<std::string> runtimes = verification_lower_texts(verification_field(profile, "runtimes"));
  // One truthy flag is enough: {"serial": false, "can": true} declares hardware, while an object
  // whose flags are all false does not.
  bool hardware_declared = false;
  auto hardware = verification_field(profile, "hardware");
  if (hardware.is_object())
    for (const auto& [_, flag] : hardware.items()) hardware_declared = hardware_declared || json_truthy(flag);

  if (verification_has(platforms, "android") || verification_any_starts(runtimes, "android")) kinds.insert("android");
  if (verification_has(platforms, "ios") || verification_any_starts(runtimes, "ios")) kinds.insert("ios");
  if (verification_has(platforms, "harmony") || verification_has(platforms, "harmonyos") ||
      verification_any_starts(runtimes, "harmony"))
    kinds.insert("harmony");
  // One embedded entry yields two kinds, so simulator checks and board checks stay separate matrix
  // entries.
  if (verification_has(platforms, "embedded") || verification_any_starts(runtimes, "embedded")) {
    kinds.insert("embedded-qemu");
    kinds.insert("embedded-board");
  }
  if (verification_has(platforms, "fpga")) {
    kinds.insert("fpga-sim");
    kinds.insert("fpga-board");
  }
  bool runtime_names_hardware = std::any_of(runtimes.begin(), runtimes.end(), [](const std::string& r) {
    return r.find("hardware") != std::string::npos;
  });
  if (verification_has(platforms, "hardware") || runtime_names_hardware || hardware_declared) kinds.insert("hardware");
  if (verification_has(platforms, "web") || verification_has(platforms, "api") ||
      json_truthy(verification_field(meta, "runtime_services")))
    kinds.insert("docker");
  // Example: platforms "web" and "embedded" give docker, embedded-board, embedded-qemu.
  return {kinds.begin(), kinds.end()};
}

std::set<std::string> runtime_capabilities(const ordered_json& profile) {
  auto list = verification_lower_texts(verification_field(profile, "capabilities"));
  return {list.begin(), list.end()};
}

ordered_json _verification_steps_for_kind(const std::string& kind, const std::set<std::string>& capabilities) {
  ordered_json steps = ordered_json::array();
  // Shared shape of the three mobile kinds: a build, a simulator smoke test, and a physical step
  // when the project declares capabilities. Without capabilities the matrix asks for no real
  // device here.
  auto mobile = [&](const char* build, const char* smoke, const char* smoke_type, const char* physical) {
    steps.push_back(verification_step(build, "build", "no_device"));
    steps.push_back(verification_step(smoke, smoke_type, "simulator"));
    if (!capabilities.empty())
      steps.push_back(verification_with_caps(verification_step(physical, "physical", "physical_required"), capabilities));
  };
  if (kind == "docker") {
    steps.push_back(verification_step("container_health", "health", "no_device"));
    steps.push_back(verification_step("api_integration", "api", "no_device"));
  } else if (kind == "android") {
    mobile("android_build", "android_emulator_smoke", "emulator", "android_physical_capability");
  } else if (kind == "ios") {
    mobile("ios_build", "ios_simulator_smoke", "simulator", "ios_physical_capability");
  } else if (kind == "harmony") {
    mobile("harmony_build", "harmony_emulator_smoke", "emulator", "harmony_physical_capability");
  } else if (kind == "embedded-qemu") {
    steps.push_back(verification_step("embedded_build", "build", "no_device"));
    steps.push_back(verification_step("embedded_sim_smoke", "simulation", "simulator"));
  } else if (kind == "embedded-board") {
    steps.push_back(verification_step("embedded_board_flash", "physical", "physical_required"));
    steps.push_back(verification_step("embedded_board_serial", "serial", "physical_required"));
  } else if (kind == "hardware") {
    steps.push_back(verification_step("hardware_discovery", "discovery", "physical_required"));
    // Unlike the mobile physical step, this one is added even without capabilities, and then
    // carries an empty array.
    steps.push_back(
        verification_with_caps(verification_step("hardware_protocol_smoke", "protocol", "physical_required"), capabilities));
  } else if (kind == "fpga-sim") {
    steps.push_back(verification_step("fpga_sim_result", "sim_result", "no_device"));
  } else if (kind == "fpga-board") {
    steps.push_back(verification_step("fpga_board_program", "physical", "physical_required"));
  } else {
    // Fallback for kinds named by the meta: "desktop" gives one step, "desktop_smoke". The string
    // is a named local so that the pointer from c_str() stays valid until the step has copied it.
    std::string id = kind + "_smoke";
    steps.push_back(verification_step(id.c_str(), "smoke", "simulator_preferred", "optional"));
  }
  return steps;
}

void _ensure_feature_verification_fields(ordered_json& tasks, const fs::path& project_dir,
                                         const std::optional<ordered_json>& meta) {
  if (!tasks.is_array()) return;
  ordered_json profile = _load_runtime_profile(project_dir);
  ordered_json meta_object = meta && meta->is_object() ? *meta : ordered_json::object();
  // Computed before the loop because they depend on the project, not on the task, so the profile
  // file is read once per call.
  const std::vector<std::string> kinds = _runtime_kinds_from_meta(meta_object, profile);
  const std::set<std::string> capabilities = runtime_capabilities(profile);
  for (auto& task : tasks) {
    if (!task.is_object()) continue;
    // Tests for the key, not its value, so a stored status, even null, is left as it is.
    if (!task.contains("verification_status")) task["verification_status"] = "pending";
    if (!task.contains("verification_results")) task["verification_results"] = ordered_json::array();
    // A filled matrix is kept even if the project's kinds have changed since. This makes repeated
    // calls harmless to existing plans.
    if (json_truthy(verification_field(task, "verification_matrix"))) continue;
    std::vector<std::string> chosen = kinds;
    std::string category = to_lower(trim(text_field(task, "category")));
    // Test and e2e tasks skip the narrowing and cover every project kind, whatever platform their
    // description mentions.
    if (category != "test" && category != "e2e") {
      if (auto narrowed = verification_narrowed(to_lower(text_field(task, "description")), kinds)) chosen = *narrowed;
    }
    ordered_json matrix = ordered_json::object();
    // With kinds android and docker and the description "Fix Android login", the matrix gets the
    // android key alone. If the project has no android kind, the matrix is stored as {}, and a
    // later call works it out again.
    for (const auto& kind : chosen) matrix[kind] = _verification_steps_for_kind(kind, capabilities);
    task["verification_matrix"] = std::move(matrix);
  }
}

}  // namespace quorvanel::task_verification
