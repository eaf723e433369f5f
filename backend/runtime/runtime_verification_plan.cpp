/*
 * Works out which verification steps can run now, and on which target, from the project's metadata
 * files and what the runtime providers report. build_plan reads the files, groups the features'
 * steps by runtime kind and adds declared kinds that no feature covers. It then asks each kind's
 * provider for its capability and targets, lets step_result settle the single steps and has
 * aggregate fold them into the kind's status. apply_plan_status builds the same plan and writes
 * the step results back into the feature list.
 */
#include "backend/runtime/runtime_verification_plan.h"

#include <map>
#include <set>
#include <vector>

#include "backend/foundation/stores/task_lists.h"
#include "backend/runtime/bounded_await.h"
#include "backend/runtime/device_pool.h"
#include "backend/runtime/provider_registry.h"
#include "backend/runtime/runtime_env.h"
#include "backend/runtime/verification_steps.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/text_util.h"
#include "backend/utils/project_system_files.h"

namespace quorvanel {

namespace {

using ojson = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Keys must be lower case, because the lookup trims and lowers the declared name first. A null
// value marks a word that gives no kind, so its steps are dropped; a name absent from the table is
// taken as a kind itself. The lookup is done once: a value found here is not looked up again.
const std::map<std::string, std::optional<std::string>, std::less<>>& kind_aliases() {
  static const std::map<std::string, std::optional<std::string>, std::less<>> table = {
      {"android-emulator", "android"}, {"android-simulator", "android"}, {"android-physical", "android"},
      {"android-device", "android"},   {"ios-simulator", "ios"},         {"ios-physical", "ios"},
      {"ios-device", "ios"},           {"harmony-emulator", "harmony"},  {"harmony-physical", "harmony"},
      {"hardware-device", "hardware"}, {"embedded", "embedded-qemu"},    {"node", "docker"},
      {"browser", "docker"},           {"web", "docker"},                {"server", "docker"},
      {"api", "docker"},               {"api/backend", "docker"},        {"mobile", std::nullopt},
      {"steps", std::nullopt},
  };
  return table;
}

// The target policy that a declared name imposes on its steps. It has to be looked up by the name
// as written, not by its kind: "android-emulator" and "android-physical" both become "android",
// and the written name alone tells them apart. Likewise "embedded" has no entry and so imposes
// nothing, although its kind "embedded-qemu" has one.
const std::map<std::string, std::string, std::less<>>& alias_policies() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"android-emulator", "simulator"},         {"android-simulator", "simulator"},
      {"ios-simulator", "simulator"},            {"embedded-qemu", "simulator"},
      {"fpga-sim", "simulator"},                 {"android-physical", "physical_required"},
      {"android-device", "physical_required"},   {"ios-physical", "physical_required"},
      {"ios-device", "physical_required"},       {"embedded-board", "physical_required"},
      {"fpga-board", "physical_required"},
  };
  return table;
}

// A JSON object file of the metadata folder; {} when missing, unreadable or not an object.
ojson read_object_file(const SystemPath& path) {
  auto text = system_files::read(path);
  if (!text) return ojson::object();
  auto parsed = parse_ordered_json(*text);
  return parsed && parsed->is_object() ? *parsed : ojson::object();
}

// A value that is not an array gives an empty list, so callers can pass null for an absent field.
// Entries that are not strings are skipped.
std::vector<std::string> lower_names(const ojson& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& v : list)
    if (v.is_string()) out.push_back(to_lower(v.get<std::string>()));
  return out;
}

bool names_hold(const std::vector<std::string>& names, std::initializer_list<const char*> wanted) {
  for (const auto& n : names)
    for (const char* w : wanted)
      if (n == w) return true;
  return false;
}

// Names without a kind add nothing, and the set merges aliases: "web" and "server" together leave
// one "docker".
void add_kind(std::set<std::string>& kinds, std::string_view declared) {
  auto kind = canonical_runtime_kind(declared);
  if (kind && !kind->empty()) kinds.insert(*kind);
}

// The platform words both files share.
void add_platform_kinds(std::set<std::string>& kinds, const std::vector<std::string>& platforms) {
  if (names_hold(platforms, {"android"})) kinds.insert("android");
  if (names_hold(platforms, {"ios"})) kinds.insert("ios");
  if (names_hold(platforms, {"harmony", "harmonyos"})) kinds.insert("harmony");
  // As a platform, "embedded" declares both the simulated and the board kind; as a runtime name it
  // resolves through the alias table to "embedded-qemu" alone.
  if (names_hold(platforms, {"embedded"})) kinds.insert({"embedded-qemu", "embedded-board"});
  if (names_hold(platforms, {"fpga"})) kinds.insert({"fpga-sim", "fpga-board"});
}

// The union of what both files declare; each source can add kinds but not remove them. Platforms
// ["web", "embedded"] in either file give docker, embedded-board and embedded-qemu. The result
// decides which kinds get default steps for features without a matrix, and which get a
// project-level item when no feature uses them.
std::set<std::string> declared_kinds(const ojson& meta, const ojson& profile) {
  std::set<std::string> kinds;
  if (auto it = meta.find("runtime_targets"); it != meta.end() && it->is_array())
    for (const auto& t : *it) add_kind(kinds, text_field(t, "kind"));
  auto platforms = lower_names(meta.value("platforms", ojson()));
  add_platform_kinds(kinds, platforms);
  if (names_hold(platforms, {"hardware"})) kinds.insert("hardware");
  if (names_hold(platforms, {"web", "api"}) || json_truthy(meta.value("runtime_services", ojson()))) kinds.insert("docker");

  for (const auto& name : lower_names(profile.value("runtimes", ojson()))) add_kind(kinds, name);
  auto profile_platforms = lower_names(profile.value("platforms", ojson()));
  add_platform_kinds(kinds, profile_platforms);
  bool hardware_flag = false;
  // One truthy value is enough, whatever its key.
  if (auto it = profile.find("hardware"); it != profile.end() && it->is_object())
    for (const auto& [k, v] : it->items()) hardware_flag = hardware_flag || json_truthy(v);
  if (names_hold(profile_platforms, {"hardware"}) || hardware_flag) kinds.insert("hardware");
  if (names_hold(profile_platforms, {"web", "api"})) kinds.insert("docker");
  return kinds;
}

// The steps declared under one runtime name. The name stays unresolved, because the alias policy
// depends on its spelling.
struct MatrixEntry {
  std::string key;  // as written
  ojson steps = ojson::array();
};

// Reads both shapes of a matrix: runtime names as keys with step arrays as values, and a flat
// "steps" array whose steps name their own runtime. Keyed entries come first, then the groups from
// "steps". Two entries may resolve to the same kind, or even carry the same name; build_plan then
// makes one item of each.
std::vector<MatrixEntry> matrix_entries(const ojson& matrix) {
  std::vector<MatrixEntry> out;
  if (!matrix.is_object()) return out;
  for (const auto& [key, value] : matrix.items())
    if (key != "steps" && value.is_array()) out.push_back({key, value});
  auto steps = matrix.find("steps");
  if (steps == matrix.end() || !steps->is_array()) return out;
  std::vector<MatrixEntry> groups;
  for (const auto& step : *steps) {
    if (!step.is_object()) continue;
    std::string name;
    // The first field with non-blank text wins, so `runtime` beats `platform`. A step that names
    // no runtime resolves to an empty kind and is dropped below.
    for (const char* field : {"runtime", "provider", "target", "platform"}) {
      name = text_field(step, field);
      if (!trim(name).empty()) break;
    }
    auto kind = canonical_runtime_kind(name);
    if (!kind || kind->empty()) continue;
    // Grouped by the name as written: steps for "ios-simulator" and "ios-device" must stay in
    // separate groups to receive different policies. The linear search keeps the groups in order
    // of first appearance.
    auto it = std::find_if(groups.begin(), groups.end(), [&](const MatrixEntry& g) { return g.key == name; });
    if (it == groups.end()) it = groups.insert(groups.end(), MatrixEntry{name, ojson::array()});
    it->steps.push_back(step);
  }
  out.insert(out.end(), groups.begin(), groups.end());
  return out;
}

ojson normalised_steps(const ojson& raw, const std::string& kind) {
  // The detour through nlohmann::json sorts the keys of the steps by name, so their written order
  // is not kept.
  auto steps = verification_steps::normalize_verification_steps(nlohmann::json(raw), kind);
  return ojson(steps);
}

ojson feature_item(const ojson& feature_id, const ojson& description, ojson steps,
                   const std::optional<std::string>& declared_runtime) {
  ojson item = {{"feature_id", feature_id},
                {"feature_description", description},
                {"steps", steps},
                {"requires_physical", verification_steps::requires_physical(nlohmann::json(steps))}};
  if (declared_runtime) item["declared_runtime"] = *declared_runtime;
  return item;
}

bool one_of(std::string_view v, std::initializer_list<std::string_view> set) {
  for (auto s : set)
    if (v == s) return true;
  return false;
}

// "unknown" counts as a simulator for docker, fpga-sim and embedded-qemu, kinds that have no
// physical form here. For android or ios an untyped target is neither simulator nor physical, and
// a step reaches it through a policy that accepts any target.
bool is_simulator_type(const std::string& kind, const std::string& type) {
  if (kind == "docker") return one_of(type, {"docker", "unknown", "container"});
  if (kind == "fpga-sim" || kind == "embedded-qemu")
    return one_of(type, {"qemu", "renode", "unknown", "emulator", "simulator", "simulation"});
  return one_of(type, {"qemu", "renode", "emulator", "simulator", "simulation"});
}

// The counterpart for real devices: "unknown" passes for the three board and hardware kinds, while
// phones and tablets count for the remaining ones.
bool is_physical_type(const std::string& kind, const std::string& type) {
  if (kind == "hardware" || kind == "fpga-board" || kind == "embedded-board")
    return one_of(type, {"tcp", "board", "probe", "serial", "unknown", "hardware", "physical"});
  return one_of(type, {"tcp", "board", "phone", "probe", "device", "serial", "tablet", "hardware", "physical"});
}

// Flattens a target into the JSON that step_result chooses from and the plan shows. Connected,
// leased and readiness are a snapshot: a lease taken after this call does not change the view, so
// a target marked available may be busy by the time a step runs.
ojson target_view(const RuntimeTarget& target, const std::string& kind, DevicePool& pool) {
  std::string readiness = readiness_status(target.metadata);
  std::string type = target.metadata.is_object() && target.metadata.contains("type") &&
                             target.metadata["type"].is_string() && !target.metadata["type"].get<std::string>().empty()
                         ? target.metadata["type"].get<std::string>()
                         : "unknown";
  bool leased = pool.get_device_lease(target.id, kind).has_value();
  // `connected` is kept beside `available` so that step_result can tell a device that is attached
  // but not usable now from one that is absent.
  return {{"id", target.id},
          {"name", target.name},
          {"kind", target.kind},
          {"connected", target.connected},
          {"available", target.connected && !leased && readiness == READY},
          {"target_type", type},
          {"readiness_status", readiness},
          {"metadata", ojson(target.metadata)}};
}

// The fields every step result starts with; the caller must still add a status. `item` must hold
// `feature_id`, which may be null for a project-level item. A step without a level counts as
// "required".
ojson base_result(const std::string& kind, const ojson& item, const ojson& step, const std::string& policy) {
  std::string level = text_field(step, "level");
  return {{"runtime", kind},
          {"feature_id", item["feature_id"]},
          {"step", step.value("id", ojson(""))},
          {"step_id", step.value("id", ojson(""))},
          {"type", step.value("type", ojson(""))},
          {"level", level.empty() ? "required" : level},
          {"target_policy", policy}};
}

void set_status(ojson& result, const char* status, const std::string& reason) {
  result["status"] = status;
  result["reason"] = reason;
}

// What step_result needs to know about one kind, filled once before its steps are settled.
// `missing_macos` is set together with `missing_required`, never alone.
struct KindState {
  std::string kind;
  bool missing_required = false;
  bool missing_macos = false;
  ojson views = ojson::array();
};

// Settles one step, first match wins: missing required dependency, no device needed, an available
// target, a target waiting for the user, and otherwise pending. An android step with the policy
// "simulator" and one idle, ready emulator becomes scheduled with that emulator's id; with the
// emulator leased it ends as pending.
ojson step_result(const KindState& state, const ojson& item, const ojson& step) {
  std::string policy = text_field(step, "target_policy");
  if (policy.empty()) policy = "simulator_preferred";
  ojson result = base_result(state.kind, item, step, policy);
  // Tested before the policy, so even a "no_device" step is blocked when a required dependency is
  // missing.
  if (state.missing_required) {
    if (state.missing_macos)
      set_status(result, kStepUnsupportedPlatform, "当前宿主机不支持该运行时");
    else
      set_status(result, kStepMissingDeps, "运行时依赖缺失");
    return result;
  }
  if (policy == "no_device") {
    set_status(result, kStepScheduled, "无需设备");
    return result;
  }
  // Returns a pointer into `state.views`, so the views must not change while the result is used.
  // Among several matches the first in discovery order wins.
  auto first = [&](auto&& wanted, bool only_available) -> const ojson* {
    for (const auto& v : state.views)
      if ((!only_available || v["available"].get<bool>()) && wanted(v)) return &v;
    return nullptr;
  };
  auto simulator = [&](const ojson& v) { return is_simulator_type(state.kind, v["target_type"].get<std::string>()); };
  auto physical = [&](const ojson& v) { return is_physical_type(state.kind, v["target_type"].get<std::string>()); };
  auto any = [](const ojson&) { return true; };
  const ojson* pick = nullptr;
  if (policy == "simulator") {
    pick = first(simulator, true);
  } else if (policy == "physical_required") {
    pick = first(physical, true);
  } else if (policy == "simulator_preferred") {
    // Preference falls from simulator to physical device to any available target. With no emulator
    // but a ready phone, the step is scheduled on the phone; "simulator" and "physical_required"
    // have no such fallback.
    pick = first(simulator, true);
    if (!pick) pick = first(physical, true);
    if (!pick) pick = first(any, true);
  } else {
    // Any other policy text ends here and accepts the first available target.
    pick = first(any, true);
  }
  if (pick) {
    set_status(result, kStepScheduled, "可自动执行");
    result["target_id"] = (*pick)["id"];
    result["target_type"] = (*pick)["target_type"];
    return result;
  }
  // A waiting target is not READY and so not available, which is why the searches below pass false
  // for `only_available`. They run after the normal choice failed: a ready target is preferred to
  // asking the user.
  auto waiting = [&](const ojson& v) { return v["readiness_status"] == NEEDS_USER_ACTION; };
  const ojson* user = nullptr;
  if (policy == "physical_required")
    user = first([&](const ojson& v) { return waiting(v) && physical(v); }, false);
  else if (policy == "simulator" || policy == "simulator_preferred")
    user = first([&](const ojson& v) { return waiting(v) && (simulator(v) || physical(v)); }, false);
  if (user) {
    std::string reason = text_field((*user)["metadata"], "reason");
    set_status(result, kStepNeedsUserAction, reason.empty() ? "目标需要用户完成授权或接入动作" : reason);
    result["target_id"] = (*user)["id"];
    result["target_type"] = (*user)["target_type"];
    result["next_actions"] = next_actions(nlohmann::json((*user)["metadata"]));
    result["wait_timeout_sec"] = 120;
    return result;
  }
  std::string reason = "未发现可用执行目标";
  if (policy == "physical_required" && first([&](const ojson& v) { return v["connected"].get<bool>() && physical(v); }, false))
    reason = "真实设备已连接但当前被其他任务占用";
  else if (policy == "simulator")
    reason = "未发现可用模拟器/仿真目标";
  else if (policy == "physical_required")
    reason = "未发现可用真机/真板/真实硬件";
  set_status(result, kStepPendingEnv, reason);
  return result;
}

// Folds the step statuses of one kind into a status and message, the most pressing first.
// Scheduled plus pending gives pending, with a message saying that part of the steps can run; one
// step waiting for the user outranks everything else. At the last test but one no blocked status
// is left, so any remaining steps are all scheduled; the capability decides just for a kind
// without steps.
std::pair<std::string, std::string> aggregate(const std::vector<std::string>& statuses, bool capability_ready) {
  auto has = [&](const char* s) { return std::find(statuses.begin(), statuses.end(), s) != statuses.end(); };
  if (has(kStepNeedsUserAction)) return {kStepNeedsUserAction, "等待用户完成真实目标授权或接入动作"};
  if (has(kStepUnsupportedPlatform)) return {kStepUnsupportedPlatform, "当前宿主机不支持该运行时"};
  if (has(kStepMissingDeps)) return {kStepMissingDeps, "运行时依赖缺失"};
  if (has(kStepPendingEnv) && has(kStepScheduled))
    return {kStepPendingEnv, "可执行部分验证；缺少真机/真板/目标环境的 step 已挂起"};
  if (has(kStepPendingEnv)) return {kStepPendingEnv, "未发现可用执行目标"};
  if (!statuses.empty() || capability_ready) return {"ready", "可自动执行"};
  return {kStepMissingDeps, "运行时依赖缺失"};
}

// Carries the three parsed files from the worker thread back to the coroutine.
struct PlanInputs {
  ojson meta, profile, features;
};

ojson provider_plan(const std::string& kind, bool ready, const std::string& status, const std::string& message,
                    ojson targets, ojson items) {
  return {{"kind", kind}, {"ready", ready},     {"status", status}, {"message", message},
          {"targets", targets}, {"features", items}};
}

}  // namespace

// Blank input gives an empty string rather than nullopt, so callers have to test for both.
std::optional<std::string> canonical_runtime_kind(std::string_view declared) {
  std::string name = to_lower(trim(declared));
  auto it = kind_aliases().find(name);
  if (it == kind_aliases().end()) return name;
  return it->second;
}

// Nullopt means that the name imposes no policy and the steps keep their own.
std::optional<std::string> runtime_alias_policy(std::string_view declared) {
  auto it = alias_policies().find(to_lower(trim(declared)));
  if (it == alias_policies().end()) return std::nullopt;
  return it->second;
}

// Used for both single steps and whole kinds; "scheduled" and "ready" are not blocked.
bool is_blocked_step_status(std::string_view status) {
  return one_of(status, {kStepPendingEnv, kStepMissingDeps, kStepUnsupportedPlatform, kStepNeedsUserAction});
}

RuntimeResolver::RuntimeResolver(RuntimeResolverOptions options) : options_(options) {}

http::Task<nlohmann::ordered_json> RuntimeResolver::build_plan(std::string project_path,
                                                               std::optional<std::string> feature_id) {
  auto& registry = options_.registry ? *options_.registry : runtime_provider_registry();
  auto& pool = options_.device_pool ? *options_.device_pool : get_device_pool();
  // The reference to `project_path` stays valid on the worker thread, because the parameter lives
  // in this coroutine's frame and the coroutine awaits the read.
  auto read = [&project_path] {
    const SystemPath meta_dir = SystemPath::data(project_path);
    PlanInputs in;
    in.meta = read_object_file(meta_dir.child("project-meta.json"));
    in.profile = read_object_file(meta_dir.child("product/runtime-profile.json"));
    const SystemPath features = meta_dir.child("feature-list.json");
    try {
      // A feature list that cannot be loaded counts as empty, so the plan still covers the
      // declared kinds. A folder outside the project is rethrown instead, and its handler must
      // stay ahead of the general one, which would otherwise swallow it.
      in.features = task_lists::load_features(features.resolved());
    } catch (const ProjectFolderOutsideError&) {
      throw;
    } catch (const std::exception&) {
      in.features = ojson::array();
    }
    return in;
  };
  PlanInputs in = co_await http::run_blocking(read);
  auto declared = declared_kinds(in.meta, in.profile);

  std::map<std::string, ojson> items_by_kind;
  for (const auto& feature : in.features) {
    ojson id = feature.value("id", ojson());
    // Ids are compared as text, while the item keeps the JSON value as stored.
    if (feature_id && task_lists::task_id_text(id) != *feature_id) continue;
    ojson matrix = feature.value("verification_matrix", ojson());
    // A feature without a matrix gets one optional smoke step for each declared kind: with docker
    // and ios declared, "docker_smoke" and "ios_smoke". With nothing declared it adds no items.
    if (!json_truthy(matrix)) {
      matrix = ojson::object();
      for (const auto& kind : declared)
        matrix[kind] = ojson::array({{{"id", kind + "_smoke"}, {"type", "smoke"}, {"level", "optional"}}});
    }
    ojson description = feature.contains("description") ? feature["description"] : ojson("");
    if (!json_truthy(description)) description = "";
    for (auto& entry : matrix_entries(matrix)) {
      auto kind = canonical_runtime_kind(entry.key);
      if (!kind || kind->empty()) continue;
      ojson steps = normalised_steps(entry.steps, *kind);
      auto policy = runtime_alias_policy(entry.key);
      for (auto& step : steps) {
        // The alias policy overwrites a policy the step already has, so everything under
        // "android-physical" requires a real device. `declared_runtime`, in contrast, is filled in
        // just where it is absent.
        if (policy) step["target_policy"] = *policy;
        if (!step.contains("declared_runtime")) step["declared_runtime"] = entry.key;
      }
      // A feature declaring both "android-emulator" and "android-physical" gets two items in the
      // "android" list, with the same feature id.
      auto& list = items_by_kind[*kind];
      if (list.is_null()) list = ojson::array();
      list.push_back(feature_item(id, description, steps, entry.key));
    }
  }
  // Declared kinds without any item get a project-level one, so their provider is still checked.
  // This also happens when `feature_id` filtered out the features that use the kind. The null
  // feature id makes apply_plan_status skip these items.
  for (const auto& kind : declared) {
    if (items_by_kind.count(kind)) continue;
    ojson raw = ojson::array({{{"id", kind + "_prepare"}, {"type", "build"}, {"level", "optional"}}});
    items_by_kind[kind] = ojson::array({feature_item(nullptr, "", normalised_steps(raw, kind), std::nullopt)});
  }

  ojson providers = ojson::array();
  bool blocked = false;
  // Kinds are handled in name order, one after another, so the waits for their providers add up.
  for (auto& [kind, items] : items_by_kind) {
    std::shared_ptr<RuntimeProvider> provider;
    try {
      provider = registry.get_provider(kind);
    } catch (const RuntimeProviderNotFound&) {
    }
    ojson plan;
    // Without a provider each step still gets its own result, so the features show why they are
    // pending. One such kind does not stop the others from being planned.
    if (!provider) {
      std::string message = "Provider '" + kind + "' 未注册";
      for (auto& item : items) {
        ojson results = ojson::array();
        for (const auto& step : item["steps"]) {
          std::string policy = text_field(step, "target_policy");
          ojson result = base_result(kind, item, step, policy.empty() ? "simulator_preferred" : policy);
          set_status(result, kStepPendingEnv, message);
          results.push_back(result);
        }
        item["step_results"] = results;
      }
      plan = provider_plan(kind, false, kStepPendingEnv, message, ojson::array(), items);
    } else {
      // The project-aware check: a project that needs another SDK level than the default is
      // never ready on the default's packages.
      auto capability = co_await await_within(provider->check_capability_for_project(project_path),
                                              options_.capability_limit);
      // Without a capability answer the targets are not asked for and the items get no
      // `step_results`. Code that reads the plan has to allow for that, as apply_plan_status does.
      if (!capability.value) {
        plan = provider_plan(kind, false, kStepPendingEnv, kind + " 环境检测未完成: " + capability.error,
                             ojson::array(), items);
      } else {
        auto discovery = co_await await_within(provider->discover_targets(RuntimeOptions::object()),
                                               options_.discovery_limit);
        KindState state{.kind = kind};
        ojson missing = ojson::array();
        // Missing optional dependencies are listed in the plan but block nothing; a required one
        // blocks every step of the kind. A missing required "macos" turns the status from missing
        // dependencies into unsupported platform.
        for (const auto& dep : capability.value->missing) {
          if (dep.installed) continue;
          missing.push_back(dep.to_json());
          if (dep.required) {
            state.missing_required = true;
            state.missing_macos = state.missing_macos || dep.id == "macos";
          }
        }
        // A discovery without a value leaves the views empty: steps that need a target become
        // pending, while "no_device" steps can still be scheduled.
        if (discovery.value)
          for (const auto& target : *discovery.value) state.views.push_back(target_view(target, kind, pool));
        // Collected over all items of the kind, so one feature's pending step makes the whole kind
        // pending, while each feature keeps its own step results.
        std::vector<std::string> statuses;
        for (auto& item : items) {
          ojson results = ojson::array();
          for (const auto& step : item["steps"]) {
            results.push_back(step_result(state, item, step));
            statuses.push_back(results.back()["status"].get<std::string>());
          }
          item["step_results"] = results;
        }
        auto [status, message] = aggregate(statuses, capability.value->ready);
        plan = provider_plan(kind, status == "ready", status, message, state.views, items);
        // Present just for kinds whose capability check gave an answer.
        plan["capability"] = {{"ready", capability.value->ready},
                              {"missing", missing},
                              {"warnings", capability.value->warnings}};
      }
    }
    blocked = blocked || is_blocked_step_status(plan["status"].get<std::string>());
    providers.push_back(std::move(plan));
  }
  // "passed" says here that no kind is blocked; planning has not run any step. A plan without
  // kinds gets the same status.
  co_return ojson{{"project_path", project_path},
                  {"feature_id", feature_id ? ojson(*feature_id) : ojson()},
                  {"status", blocked ? "verification-pending" : "passed"},
                  {"providers", providers}};
}

http::Task<nlohmann::ordered_json> RuntimeResolver::apply_plan_status(std::string project_path,
                                                                      std::optional<std::string> feature_id) {
  ojson plan = co_await build_plan(project_path, feature_id);
  // One feature may appear under several kinds, so its results are gathered across all providers
  // before anything is written. The key is the id as text, the same form the write below looks up.
  std::map<std::string, ojson> results_by_feature;
  for (const auto& provider : plan["providers"]) {
    for (const auto& item : provider["features"]) {
      if (item["feature_id"].is_null()) continue;
      auto& list = results_by_feature[task_lists::task_id_text(item["feature_id"])];
      if (list.is_null()) list = ojson::array();
      if (item.contains("step_results")) {
        for (const auto& r : item["step_results"]) list.push_back(r);
      } else {
        // For a kind whose capability check gave no answer, one entry with the kind's status
        // stands in for the steps. That status is pending, so the feature is still treated as
        // blocked.
        list.push_back({{"runtime", provider["kind"]},
                        {"status", provider["status"]},
                        {"message", provider["message"]},
                        {"target_count", provider["targets"].size()}});
      }
    }
  }
  int updated = 0;
  // Captures by reference, including the counter. That holds because the coroutine is suspended in
  // the await while the worker thread runs it.
  auto write = [&] {
    fs::path path = task_lists::list_path(project_path, task_lists::TaskList::feature);
    // A missing feature list is not created; the answer then reports zero updates.
    if (!fs::exists(path)) return;
    task_lists::modify_list(path, [&](ojson& tasks) {
      for (auto& feature : tasks) {
        std::string id = task_lists::task_id_text(feature.value("id", ojson()));
        if (feature_id && id != *feature_id) continue;
        auto it = results_by_feature.find(id);
        if (it == results_by_feature.end()) continue;
        // Replaces the earlier results as a whole; nothing of them is merged.
        feature["verification_results"] = it->second;
        bool blocked = false;
        for (const auto& r : it->second) blocked = blocked || is_blocked_step_status(text_field(r, "status"));
        std::string current = text_field(feature, "verification_status");
        // A blocked feature becomes "verification-pending" whatever it was before. An unblocked
        // one is reset to "pending" if its status was unset or "verification-pending"; another
        // text, such as "passed", survives.
        bool unset = !feature.contains("verification_status") || feature["verification_status"].is_null() ||
                     current.empty() || current == "verification-pending";
        if (blocked)
          feature["verification_status"] = "verification-pending";
        else if (unset)
          feature["verification_status"] = "pending";
        ++updated;
      }
      return updated > 0;
    });
  };
  if (!results_by_feature.empty()) co_await http::run_blocking(write);
  co_return ojson{{"updated", updated}, {"plan", plan}};
}

}  // namespace quorvanel
