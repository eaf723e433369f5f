/*
 * Answers questions about one project's settings from a JSON object read at construction, filling
 * gaps from the global settings or built-in defaults. Every setter, and update, goes through
 * change_file, which applies the change to a fresh read of the file and then replaces the copy in
 * memory. On top of the plain getters sit the resolvers: which provider instance runs a stage,
 * which instances stand in for it and in what order, the numeric limits, and the validation
 * commands. get_validation_config is the one resolver that can write to the file.
 */
#include "backend/foundation/settings/project_config.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>

#include "backend/foundation/settings/config.h"
#include "backend/utils/logger_config.h"
#include "backend/foundation/ports/port_manager.h"
#include "backend/foundation/settings/provider_instances.h"
#include "backend/foundation/settings/validator.h"
#include "backend/utils/damaged_file.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/file_lock.h"
#include "backend/utils/process_object.h"
#include "backend/utils/project_system_files.h"

namespace quorvanel {
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

constexpr std::chrono::milliseconds kProjectConfigLockTimeout{10000};

const NamedLogger project_config_log{"project_config"};

// User prices of custom_providers: the first instance with exactly this model and both
// prices; per token.
std::optional<double> user_price(const std::string& model) {
  for (const auto& inst : config().custom_providers()) {
    // The null default makes an instance without a model compare unequal to the string, so it is
    // skipped like any other mismatch.
    if (!inst.is_object() || inst.value("model", nlohmann::json(nullptr)) != model) continue;
    auto in = inst.find("input_price");
    auto out = inst.find("output_price");
    if (in == inst.end() || out == inst.end() || !in->is_number() || !out->is_number()) continue;
    // Input 3 and output 15 per million tokens give 0.000003 + 0.000015 = 0.000018 per token. The
    // sign of a stored price is ignored.
    return std::abs(in->get<double>()) / 1e6 + std::abs(out->get<double>()) / 1e6;
  }
  return std::nullopt;
}

// An installed lookup has the last word: when it returns nullopt, user_price is not tried. An
// exception from it reaches order_by_strategy, which catches it.
std::optional<double> model_price(const std::string& model) {
  const ModelPriceLookup& lookup = process_object<ProjectConfigHooks>().model_price;
  return lookup ? lookup(model) : user_price(model);
}

// Absent, null and non-string values all become nullopt; an empty string is kept and returned as a
// value.
std::optional<std::string> optional_text(const ojson* v) {
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// A missing file, text that does not parse and JSON that is not an object all read as {}. So data_
// is always an object, which the key lookups and the assignments by key rely on.
ojson read_config_object(const SystemPath& path) {
  auto text = system_files::read(path);
  if (!text) return ojson::object();
  auto parsed = parse_ordered_json(*text);
  if (!parsed || !parsed->is_object()) return ojson::object();
  return std::move(*parsed);
}

// A template because the project's own list is ordered_json while a group's list arrives as plain
// nlohmann::json. Order and duplicates are kept: ["a", "", 7, "b", "a"] with primary "b" gives
// ["a", "a"].
template <class Json>
std::vector<std::string> candidates_from(const Json& list, const std::optional<std::string>& primary) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& v : list) {
    if (!v.is_string()) continue;
    auto id = v.template get<std::string>();
    if (id.empty() || (primary && id == *primary)) continue;
    out.push_back(std::move(id));
  }
  return out;
}

}  // namespace

const std::vector<std::string>& valid_stages() {
  static const std::vector<std::string> stages = {"product_chat", "product_gen", "coding",
                                                  "code_review",  "audit",       "testing",
                                                  "runtime",      "verification"};
  return stages;
}

ojson default_validation_config() {
  return ojson{{"enabled", true},
               {"lint", {{"enabled", true}, {"command", {"npm", "run", "lint"}}}},
               {"build", {{"enabled", true}, {"command", {"npm", "run", "build"}}}},
               {"playwright", {{"enabled", false}, {"url", nullptr}, {"tests", ojson::array()}}}};
}

// data_ is read through config_path(), which uses project_dir_, so project_dir_ must stay declared
// before data_ in the class.
ProjectConfig::ProjectConfig(fs::path project_dir)
    : project_dir_(std::move(project_dir)), data_(read_config_object(config_path())) {}

SystemPath ProjectConfig::config_path() const { return SystemPath::data(project_dir_, "project-config.json"); }

// The pointer leads into data_ and dangles once change_file replaces it. A key holding JSON null
// still gives a non-null pointer, so callers can tell "set to null" from "absent".
const ojson* ProjectConfig::stored(const char* key) const {
  auto it = data_.find(key);
  return it == data_.end() ? nullptr : &*it;
}

void ProjectConfig::change_file(const std::function<void(ojson&)>& change) {
  const SystemPath path = config_path();
  const auto lock = system_files::lock(path, kProjectConfigLockTimeout);
  // Damage is recorded before the read, because read_config_object returns the same {} for a
  // damaged file as for a missing one.
  bool damaged = system_files::is_damaged_json_object(path);
  ojson fresh = damaged ? ojson::object() : read_config_object(path);
  // The change runs before anything on disk is touched, so an exception from it leaves both the
  // file and data_ as they were.
  change(fresh);
  if (damaged) system_files::set_damaged_aside(path);
  system_files::write(path, dump_pretty(fresh), {.keep_existing_mode = true});
  // Replaced only after the write has returned; if the write throws, this object keeps its earlier
  // values.
  data_ = std::move(fresh);
}

// --- getters ---

int64_t ProjectConfig::max_sessions() const {
  // A stored -1 comes back as -1 here; only the get_effective_ methods turn it into kUnlimited. A
  // non-integer such as 5.5 or "5" counts as not set.
  auto v = stored("max_sessions");
  return v && v->is_number_integer() ? v->get<int64_t>() : config().max_sessions();
}

int64_t ProjectConfig::max_retries_per_feature() const {
  auto v = stored("max_retries_per_feature");
  return v && v->is_number_integer() ? v->get<int64_t>() : config().max_retries_per_feature();
}

std::optional<std::string> ProjectConfig::provider_instance_id() const {
  // A present key ends the search even when it holds null: the result is then nullopt, not the
  // global selection. Removing the key brings the global selection back.
  if (auto v = stored("provider_instance_id")) return optional_text(v);
  return config().selected_custom_id();
}

ojson ProjectConfig::stage_providers() const {
  auto v = stored("stage_providers");
  return v && v->is_object() ? *v : ojson::object();
}

std::optional<std::string> ProjectConfig::fallback_group_id() const {
  return optional_text(stored("fallback_group_id"));
}

ojson ProjectConfig::stage_fallback_groups() const {
  auto v = stored("stage_fallback_groups");
  return v && v->is_object() ? *v : ojson::object();
}

// Non-string entries are dropped, but empty strings and the primary instance stay in;
// candidates_from filters those when the chain is built.
std::vector<std::string> ProjectConfig::fallback_providers() const {
  std::vector<std::string> out;
  if (auto v = stored("fallback_providers"); v && v->is_array())
    for (const auto& id : *v)
      if (id.is_string()) out.push_back(id.get<std::string>());
  return out;
}

std::string ProjectConfig::fallback_strategy() const {
  return optional_text(stored("fallback_strategy")).value_or("random");
}

std::string ProjectConfig::execution_mode() const {
  return optional_text(stored("execution_mode")).value_or("auto");
}

// Returns whatever is stored, of any JSON type, so callers must check is_object(). A stored {}
// differs from an absent key: the first makes get_validation_config detect commands, the second
// gives the defaults.
ojson ProjectConfig::validation() const {
  auto v = stored("validation");
  return v ? *v : default_validation_config();
}

// --- setters ---

namespace {
template <class T>
void put(ojson& data, const char* key, const std::optional<T>& value) {
  // An optional that holds JSON null is still a value, so it stores null and does not remove the
  // key.
  if (value) data[key] = *value;
  else data.erase(key);
}
}  // namespace

void ProjectConfig::set_max_sessions(std::optional<int64_t> value) {
  change_file([&](ojson& d) { put(d, "max_sessions", value); });
}

void ProjectConfig::set_max_retries_per_feature(std::optional<int64_t> value) {
  change_file([&](ojson& d) { put(d, "max_retries_per_feature", value); });
}

void ProjectConfig::set_provider_instance_id(const std::optional<std::string>& value) {
  change_file([&](ojson& d) { put(d, "provider_instance_id", value); });
}

void ProjectConfig::set_stage_providers(const std::optional<ojson>& value) {
  change_file([&](ojson& d) { put(d, "stage_providers", value); });
}

void ProjectConfig::set_fallback_group_id(const std::optional<std::string>& value) {
  change_file([&](ojson& d) { put(d, "fallback_group_id", value); });
}

void ProjectConfig::set_stage_fallback_groups(const std::optional<ojson>& value) {
  change_file([&](ojson& d) { put(d, "stage_fallback_groups", value); });
}

void ProjectConfig::set_fallback_providers(const std::optional<std::vector<std::string>>& value) {
  change_file([&](ojson& d) {
    if (value && !value->empty()) d["fallback_providers"] = *value;
    else d.erase("fallback_providers");
  });
}

void ProjectConfig::set_fallback_strategy(const std::optional<std::string>& value) {
  change_file([&](ojson& d) {
    // The getter reads a missing key as "random", so removing the key and storing "random" mean
    // the same.
    if (value && *value != "random") d["fallback_strategy"] = *value;
    else d.erase("fallback_strategy");
  });
}

void ProjectConfig::set_execution_mode(const std::optional<std::string>& value) {
  // Checked before change_file, so a rejected value neither takes the lock nor touches the file.
  // update() does not pass through this check.
  if (value && *value != "auto" && *value != "milestone_review" && *value != "parallel")
    throw std::invalid_argument("execution_mode 必须是 'auto'、'milestone_review' 或 'parallel'，got: " +
                                *value);
  change_file([&](ojson& d) { put(d, "execution_mode", value); });
}

void ProjectConfig::set_validation(const std::optional<ojson>& value) {
  change_file([&](ojson& d) { put(d, "validation", value); });
}

// --- providers and fallback ---

std::optional<std::string> ProjectConfig::get_effective_provider_instance_id(
    const std::optional<std::string>& stage) const {
  // Only a non-empty string counts as a stage entry: with {"coding": ""} the stage "coding" uses
  // the project's instance.
  if (stage) {
    auto stages = stage_providers();
    if (auto it = stages.find(*stage); it != stages.end() && it->is_string() &&
                                       !it->get_ref<const std::string&>().empty())
      return it->get<std::string>();
  }
  if (auto v = stored("provider_instance_id")) return optional_text(v);
  return config().selected_custom_id();
}

// "none" empties the chain. A strategy not handled below, "sequential" included, returns the
// candidates in the order given.
std::vector<std::string> ProjectConfig::order_by_strategy(std::vector<std::string> candidates,
                                                          const std::string& strategy) const {
  if (strategy == "none" || candidates.empty()) return {};
  if (strategy == "random") {
    // Each thread seeds its own generator once, so concurrent calls share no random state and need
    // no lock.
    thread_local std::mt19937 rng{std::random_device{}()};
    std::shuffle(candidates.begin(), candidates.end(), rng);
    return candidates;
  }
  if (strategy == "price_asc" || strategy == "price_desc") {
    std::vector<std::pair<double, std::string>> priced;
    // One failing lookup gives up the whole sort. priced holds copies of the ids, so candidates is
    // still intact and can be returned in its original order.
    try {
      for (const auto& id : candidates) {
        // An id without a known price counts as infinitely expensive. With a at 2, b unpriced and
        // c at 1, "price_asc" gives c, a, b and "price_desc" gives b, a, c.
        double price = std::numeric_limits<double>::infinity();
        if (auto inst = provider_instances().get_provider_config_by_id(id)) {
          auto model = inst->value("model", nlohmann::json(nullptr));
          if (model.is_string())
            if (auto p = model_price(model.get<std::string>())) price = *p;
        }
        priced.emplace_back(price, id);
      }
    } catch (const std::exception& e) {
      project_config_log()->warn("按价格排序 fallback 失败，保持原顺序: {}", e.what());
      return candidates;
    }
    bool asc = strategy == "price_asc";
    // The stable sort keeps equal prices, including several unpriced ids, in their configured
    // order.
    std::stable_sort(priced.begin(), priced.end(), [asc](const auto& a, const auto& b) {
      return asc ? a.first < b.first : a.first > b.first;
    });
    std::vector<std::string> out;
    for (auto& [price, id] : priced) out.push_back(std::move(id));
    return out;
  }
  return candidates;
}

// Sources are tried in turn: the stage's group, the project's group, then the project's own list.
// The first group that can be loaded decides, even if its chain comes out empty, for instance
// because it lists only the primary.
std::vector<std::string> ProjectConfig::get_fallback_provider_ids(
    const std::optional<std::string>& stage) const {
  auto primary = get_effective_provider_instance_id(stage);
  auto from_group = [&](const std::optional<std::string>& group_id)
      -> std::optional<std::vector<std::string>> {
    // nullopt means "no such group, try the next source", which differs from an empty chain. A
    // stage entry naming an unknown group therefore falls through to the project's group.
    if (!group_id || group_id->empty()) return std::nullopt;
    auto group = provider_instances().get_fallback_group(*group_id);
    if (!group || !group->is_object()) return std::nullopt;
    auto strategy = group->value("strategy", nlohmann::json("sequential"));
    return order_by_strategy(candidates_from(group->value("providers", nlohmann::json::array()), primary),
                             strategy.is_string() ? strategy.get<std::string>() : "sequential");
  };
  if (stage) {
    auto groups = stage_fallback_groups();
    if (auto it = groups.find(*stage); it != groups.end() && it->is_string())
      if (auto chain = from_group(it->get<std::string>())) return *chain;
  }
  if (auto chain = from_group(fallback_group_id())) return *chain;
  auto list = stored("fallback_providers");
  auto candidates = list ? candidates_from(*list, primary) : std::vector<std::string>{};
  if (candidates.empty()) return {};
  return order_by_strategy(std::move(candidates), fallback_strategy());
}

// --- limits, whole object, validation ---

namespace {
// The -1 rule covers the caller's default as well as the stored value. With default 50, a stored 5
// gives 5, a stored -1 gives 999999 and a stored "7" gives 50; zero passes through unchanged.
int64_t effective_limit(const ojson* stored_value, int64_t global_default) {
  int64_t v = stored_value && stored_value->is_number_integer() ? stored_value->get<int64_t>()
                                                                : global_default;
  return v == -1 ? kUnlimited : v;
}
}  // namespace

int64_t ProjectConfig::get_effective_max_sessions(int64_t global_default) const {
  return effective_limit(stored("max_sessions"), global_default);
}

int64_t ProjectConfig::get_effective_max_retries_per_feature(int64_t global_default) const {
  return effective_limit(stored("max_retries_per_feature"), global_default);
}

ojson ProjectConfig::to_dict() const { return data_; }

// The merge is shallow: {"stage_providers": {"audit": "x"}} replaces the whole stored stage map. A
// null value is stored as null and does not remove the key.
void ProjectConfig::update(const ojson& values) {
  change_file([&](ojson& d) {
    if (!values.is_object()) return;
    for (auto it = values.begin(); it != values.end(); ++it) d[it.key()] = it.value();
  });
}

ojson ProjectConfig::get_validation_config() {
  ojson v = validation();
  // Only the flag is returned; any other stored keys are left out of the result.
  if (v.is_object() && v.contains("enabled") && v["enabled"] == false) return ojson{{"enabled", false}};
  // Storing the detected commands makes the object non-empty, so later calls skip detection and
  // keep what was found, even if the project changes.
  if (v.is_object() && v.empty()) {
    auto detected = detect_validation_commands(project_dir_);
    // A command kind that was not detected gets a disabled entry, so the stored object holds all
    // three kinds.
    auto pick = [&](const char* key, ojson fallback) {
      return detected.contains(key) ? detected[key] : fallback;
    };
    ojson result{{"enabled", true},
                 {"lint", pick("lint", {{"enabled", false}})},
                 {"build", pick("build", {{"enabled", false}})},
                 {"playwright", pick("playwright", {{"enabled", false}, {"tests", ojson::array()}})}};
    set_validation(result);
    return result;
  }
  if (v.is_object() && v.contains("playwright") && v["playwright"].is_object()) {
    if (auto alloc = load_project_allocated_ports(project_dir_)) {
      for (const auto& [svc, port] : *alloc) {
        if (svc != "frontend") continue;
        // The url is set only in the returned copy and not written back, so the next call works it
        // out again from the ports allocated then.
        ojson copy = v;
        copy["playwright"]["url"] = "http://localhost:" + std::to_string(port);
        return copy;
      }
    }
  }
  return v;
}

}  // namespace quorvanel
