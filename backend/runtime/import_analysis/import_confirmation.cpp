/*
 * Turns a given runtime analysis into the project's stored configuration. The helpers work on JSON
 * values, and apply_analysis chains them so that each step uses what the one before produced:
 * paths are checked, missing targets are filled in, the resulting runtime services decide which
 * ports are needed, and the allocated ports go into the saved analysis, from which the run plan is
 * made. One import lock spans the whole sequence. Refused paths and ports surface as typed errors
 * before the analysis or the metadata is saved.
 */
#include "backend/runtime/import_analysis/import_confirmation.h"

#include <climits>
#include <map>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "backend/foundation/ports/port_manager.h"
#include "backend/foundation/stores/project_meta.h"
#include "backend/runtime/import_analysis/import_analysis.h"
#include "backend/runtime/import_analysis/import_files.h"
#include "backend/runtime/import_analysis/project_tree.h"
#include "backend/runtime/import_analysis/run_plan.h"
#include "backend/utils/error_kinds.h"
#include "backend/utils/file_lock.h"
#include "backend/utils/json_io.h"
#include "backend/utils/safe_path.h"
#include "backend/utils/text_util.h"

namespace quorvanel::import_confirmation {

namespace {

using ojson = nlohmann::ordered_json;
using import_analysis::given_or;

// Builds a new array, so a missing or non-array list gives an empty one and entries that are not
// objects are dropped. Both callers rely on this: they call value() on each entry, which throws on
// a non-object, and they store the filtered list back into the analysis.
ojson object_targets(const ojson& analysis) {
  ojson out = ojson::array();
  if (analysis.contains("runtime_targets") && analysis["runtime_targets"].is_array())
    for (const auto& t : analysis["runtime_targets"])
      if (t.is_object()) out.push_back(t);
  return out;
}

// The folders an analysis names become the working folders of the run plan's commands and
// builds: each must be a relative path that stays inside the project (links followed).
void check_root(const std::filesystem::path& project_dir, const ojson& value, const std::string& what) {
  if (!value.is_string()) return;
  const std::string root = trim(value.get<std::string>());
  if (root.empty() || root == ".") return;
  try {
    safe_join_relative(project_dir, root, what);
  } catch (const std::invalid_argument&) {
    // Changes the exception type so that the caller sees bad input, naming the field and the
    // trimmed path.
    throw InvalidInputError(what + " 必须是项目内的相对路径: " + root);
  }
}

// Roots sit in three places of different shape: the arrays `services` and `runtime_targets`, and
// `runtime_services`, an object keyed by service id.
void check_roots(const std::filesystem::path& project_dir, const ojson& analysis) {
  auto each = [](const ojson& list, auto fn) {
    if (list.is_array())
      for (const auto& item : list)
        if (item.is_object()) fn(item);
  };
  if (analysis.contains("services"))
    each(analysis["services"], [&](const ojson& s) {
      if (s.contains("root")) check_root(project_dir, s["root"], "root");
    });
  if (analysis.contains("runtime_services") && analysis["runtime_services"].is_object())
    for (const auto& [key, s] : analysis["runtime_services"].items())
      if (s.is_object() && s.contains("root")) check_root(project_dir, s["root"], "root");
  if (analysis.contains("runtime_targets"))
    each(analysis["runtime_targets"], [&](const ojson& t) {
      if (t.contains("source_root")) check_root(project_dir, t["source_root"], "source_root");
    });
}

// The first ESP-IDF service supplies defaults for each embedded-board target, and values a target
// already has win. With chip "esp32s3" and no family, chip_to_family gives "esp32", so a new
// target gets machine "esp32" and the profile {family "esp32", chip "esp32s3"}. A target is
// appended only when the list has no board at all.
void complete_esp_idf_targets(ojson& analysis) {
  const ojson esp = import_analysis::first_esp_idf_service(analysis);
  if (!esp.is_object()) return;
  const ojson chip = given_or(esp, "chip", "esp32");
  // given_or can answer a value of another JSON type, so a chip that is not a string becomes text
  // before the family is looked up.
  const ojson family =
      given_or(esp, "chip_family", import_analysis::chip_to_family(chip.is_string() ? chip.get<std::string>() : json_text(chip)));
  const ojson root = given_or(esp, "root", ".");
  ojson targets = object_targets(analysis);
  bool board = false;
  for (auto& t : targets) {
    if (t.value("kind", ojson()) != "embedded-board") continue;
    board = true;
    t["machine"] = given_or(t, "machine", family);
    t["source_root"] = given_or(t, "source_root", root);
    t["build_kind"] = given_or(t, "build_kind", "embedded-espidf");
    // Without a stored profile this is null and both fields come from the service. The profile is
    // then rebuilt with family and chip only; other keys in it are not carried over.
    const ojson own = t.contains("embedded_profile") ? t["embedded_profile"] : ojson();
    t["embedded_profile"] = ojson{{"family", given_or(own, "family", family)}, {"chip", given_or(own, "chip", chip)}};
  }
  if (!board)
    targets.push_back(ojson{{"kind", "embedded-board"},
                            {"machine", family},
                            {"source_root", root},
                            {"build_kind", "embedded-espidf"},
                            {"embedded_profile", {{"family", family}, {"chip", chip}}}});
  analysis["runtime_targets"] = targets;
}

void complete_android_targets(ojson& analysis, const std::optional<std::string>& android_root) {
  if (!android_root) return;
  if (analysis.contains("runtime_services") && analysis["runtime_services"].is_object()) {
    bool mobile = false;
    for (const auto& [key, value] : analysis["runtime_services"].items()) {
      const ojson kind = value.is_object() ? value.value("kind", ojson()) : ojson();
      mobile = mobile || kind == "mobile" || kind == "android";
    }
    // The added key also counts as a required service when the ports are allocated. Without a
    // `runtime_services` object nothing is added here, and the map is later built from the
    // services alone.
    if (!mobile) analysis["runtime_services"]["android"] = ojson{{"kind", "android"}, {"root", *android_root}};
  }
  ojson targets = object_targets(analysis);
  bool android = false;
  for (auto& t : targets) {
    if (t.value("kind", ojson()) != "android") continue;
    android = true;
    t["source_root"] = given_or(t, "source_root", *android_root);
    t["build_kind"] = given_or(t, "build_kind", "android-gradle");
  }
  if (!android) targets.push_back(ojson{{"kind", "android"}, {"source_root", *android_root}, {"build_kind", "android-gradle"}});
  analysis["runtime_targets"] = targets;
}

// An existing object is taken as it is, even when empty. Otherwise each service with an id becomes
// an entry: {id "ui", kind "frontend", root "app"} gives "ui": {kind "web", root "app"}. For a
// repeated id the later service wins.
ojson runtime_services_of(const ojson& analysis, const ojson& services) {
  if (analysis.contains("runtime_services") && analysis["runtime_services"].is_object()) return analysis["runtime_services"];
  ojson out = ojson::object();
  for (const auto& s : services) {
    if (!s.is_object() || !s.contains("id")) continue;
    ojson entry{{"kind", import_analysis::runtime_service_kind(text_field(s, "kind"))}, {"root", given_or(s, "root", ".")}};
    if (s.contains("chip")) entry["chip"] = s["chip"];
    // `structure` in the project metadata builds its keys with the same expression, so both maps
    // name a service alike.
    out[text_field(s, "id", json_text(s["id"]))] = std::move(entry);
  }
  return out;
}

// The port a request names: an integer or a text of digits; out-of-range values stay out of
// range (the port manager refuses them).
std::optional<int> requested_port(const ojson& value) {
  // A plain cast could wrap a huge number into a valid port; clamping keeps it at the edge of int,
  // where it is still refused.
  auto clamp = [](long long v) { return static_cast<int>(std::max<long long>(INT_MIN, std::min<long long>(INT_MAX, v))); };
  if (value.is_number_integer()) return clamp(value.get<long long>());
  if (value.is_number_unsigned()) return INT_MAX;
  if (value.is_string()) {
    const std::string text = value.get<std::string>();
    if (text.empty() || !all_digits(text)) return std::nullopt;
    // Ten digits fit a long long, so std::stoll cannot overflow here: "8080" gives 8080 and
    // "9999999999" is clamped to INT_MAX. Longer texts skip the conversion.
    return text.size() > 10 ? INT_MAX : clamp(std::stoll(text));
  }
  return std::nullopt;
}

// One readable requested port is enough to choose re-allocation. With {"web": "5173", "api":
// null}, `requested` holds only web, while `required` still names each runtime service. With
// neither requested nor required services the allocation is empty.
PortAllocation allocate_ports(const std::string& project_id, const std::filesystem::path& project_dir,
                              const std::vector<std::string>& required, const ojson& analysis) {
  std::map<std::string, int> requested;
  const ojson ports = analysis.contains("ports") && analysis["ports"].is_object() ? analysis["ports"] : ojson::object();
  if (ports.contains("allocated") && ports["allocated"].is_object())
    for (const auto& [service, value] : ports["allocated"].items())
      if (auto port = requested_port(value)) requested[service] = *port;
  try {
    if (!requested.empty()) return reallocate_project_ports(project_id, project_dir, required, requested);
    if (!required.empty()) return reconcile_project_ports(project_id, project_dir, required);
    return {};
  } catch (const std::invalid_argument& e) {
    throw InvalidInputError(e.what());
  } catch (const LockTimeoutError&) {
    // Caught ahead of std::runtime_error so that a lock timeout keeps its own type and is not
    // reported as a conflict.
    throw;
  } catch (const ServiceError&) {
    throw;
  } catch (const std::runtime_error& e) {
    throw ConflictError(e.what());
  }
}

// Uses the first service of that kind; a missing field or service gives null, so the entry has the
// same two keys in each case.
ojson stack_entry(const ojson& services, const char* kind) {
  for (const auto& s : services)
    if (s.is_object() && s.value("kind", ojson()) == kind)
      return ojson{{"language", s.value("language", ojson())}, {"framework", s.value("framework", ojson())}};
  return ojson{{"language", nullptr}, {"framework", nullptr}};
}

}  // namespace

ojson apply_analysis(const std::string& project_id, const std::filesystem::path& project_dir, const ojson& given) {
  // Held until the function returns. Saving the analysis takes the same lock again, which works
  // because it is re-entrant for this thread.
  auto lock = lock_import_files(project_dir);
  ojson analysis = given.is_object() ? given : ojson::object();
  check_roots(project_dir, analysis);
  ProjectTree tree(project_dir);
  complete_esp_idf_targets(analysis);
  complete_android_targets(analysis, import_analysis::android_project_root(tree));

  const ojson services =
      analysis.contains("services") && analysis["services"].is_array() ? analysis["services"] : ojson::array();
  const ojson runtime_services = runtime_services_of(analysis, services);
  std::vector<std::string> required;
  for (const auto& [key, value] : runtime_services.items()) required.push_back(key);

  const PortAllocation allocation = allocate_ports(project_id, project_dir, required, analysis);

  ojson confirmed = analysis;
  ojson ports = analysis.contains("ports") && analysis["ports"].is_object() ? analysis["ports"] : ojson::object();
  // Starts from an empty map, so requested ports that are not part of the allocation disappear,
  // while other keys of `ports`, such as `declared`, stay.
  ports["allocated"] = ojson::object();
  for (const auto& [service, port] : allocation) ports["allocated"][service] = port;
  confirmed["ports"] = ports;
  // The answer replaces the local copy, so the run plan and the returned analysis carry the new
  // status too.
  confirmed = import_analysis::save_analysis(project_dir, confirmed, "confirmed");

  // The docker default goes only into the project metadata; the analysis saved above keeps its own
  // target list.
  const ojson targets = analysis.contains("runtime_targets") && analysis["runtime_targets"].is_array() &&
                                !analysis["runtime_targets"].empty()
                            ? analysis["runtime_targets"]
                            : ojson::array({{{"kind", "docker"}}});
  // A key that is present counts as set, even when its value is null, so confirming again leaves
  // the architecture, stack and structure first recorded.
  auto record = [&](ojson& meta) {
    if (!meta.contains("architecture"))
      meta["architecture"] = given_or(analysis, "architecture", import_analysis::architecture_for(services));
    if (!meta.contains("tech_stack"))
      meta["tech_stack"] = ojson{{"backend", stack_entry(services, "backend")}, {"frontend", stack_entry(services, "frontend")}};
    if (!meta.contains("structure")) {
      ojson structure = ojson::object();
      for (const auto& s : services)
        if (s.is_object() && s.contains("id")) structure[text_field(s, "id", json_text(s["id"]))] = given_or(s, "root", ".");
      meta["structure"] = structure;
    }
    meta["runtime_services"] = runtime_services;
    meta["runtime_targets"] = targets;
    if (!meta.contains("verification")) meta["verification"] = ojson::object();
    return true;
  };
  const ojson meta = modify_project_meta(project_dir, record, {.set_damaged_aside = true});
  // Runs after both writes, so an exception here leaves the confirmed analysis and the metadata
  // stored.
  const ojson plan = generate_run_plan(project_dir, confirmed);
  return ojson{{"analysis", confirmed}, {"project_meta", meta}, {"run_plan", plan}};
}

}  // namespace quorvanel::import_confirmation
