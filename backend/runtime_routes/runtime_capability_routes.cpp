/*
 * Answers the /api/runtime requests about runtime providers: what a provider's environment lacks,
 * which targets it finds, whether a device can be reached, app installs, device leases and how a
 * project's routes match devices. Handlers resolve the provider, await its check or discovery, and
 * shape the result through the shared answer builders, so a target or missing dependency looks the
 * same in each answer. The project view reads the project's metadata, narrows the registered kinds
 * to the declared ones and runs one flow per kind concurrently. Its full mode fills the capability
 * cache, and its summary mode answers from that cache without asking a provider. Leases and the
 * "available" flag both go through the device pool.
 */
#include "backend/runtime_routes/runtime_capability_routes.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>

#include "backend/foundation/requests/auth.h"
#include "backend/foundation/stores/project_meta.h"
#include "backend/http/json_reader.h"
#include "backend/http/loop_sync.h"
#include "backend/http/query_reader.h"
#include "backend/http/request.h"
#include "backend/http/response.h"
#include "backend/runtime/bounded_await.h"
#include "backend/runtime/device_pool.h"
#include "backend/runtime/device_route_match.h"
#include "backend/runtime/hardware/app_install.h"
#include "backend/runtime/hardware/device_probe.h"
#include "backend/runtime/import_analysis/run_plan.h"
#include "backend/runtime/provider_registry.h"
#include "backend/runtime/runtime_verification_plan.h"
#include "backend/runtime_routes/runtime_socket_vocabulary.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/process_object.h"
#include "backend/utils/text_util.h"
#include "backend/utils/project_system_files.h"

namespace quorvanel::runtime_capability {

namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

const NamedLogger capability_log{"runtime_capability"};

// Bounds a single provider call, not a whole request. A project entry makes up to two such calls
// in a row, so it can take twice this long.
constexpr std::chrono::seconds kCheckLimit{kCapabilityLimitSeconds};

// Wall-clock seconds as a double. Cache entries are stored and aged with this same clock, so the
// two times can be subtracted.
double epoch_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Turns an unregistered kind into a 404 before any device work starts. Some handlers call it only
// for that effect and drop the returned provider.
std::shared_ptr<RuntimeProvider> registered_provider(const std::string& kind) {
  try {
    return runtime_provider_registry().get_provider(kind);
  } catch (const RuntimeProviderNotFound&) {
    throw http::HttpError(404, "Provider '" + kind + "' 未注册");
  }
}

// Merges the install guidance into the dependency's own JSON. Guidance keys are written last, so
// they win over a key of the same name. When no plan exists, the default carries the same keys
// with empty values, so a client can read them without testing for presence.
ojson dependency_with_guidance(const std::string& kind, const RuntimeDependency& dep) {
  ojson out = dep.to_json();
  ojson guidance = dependency_guidance(runtime_install::active_install_plans(), kind, dep.id)
                       .value_or(ojson{{"commands", ojson::array()},
                                       {"check_command", nullptr},
                                       {"fallback_url", nullptr},
                                       {"estimated_size", nullptr},
                                       {"notes", nullptr},
                                       {"requires_confirmation", false},
                                       {"confirmation_reason", nullptr}});
  for (auto it = guidance.begin(); it != guidance.end(); ++it) out[it.key()] = it.value();
  return out;
}

// `extra` holds warnings gathered by the caller, such as a timed-out discovery, and follows the
// provider's own. A capability that names no provider is answered under the requested kind.
ojson capability_answer(const std::string& kind, const RuntimeCapability& cap, const std::vector<std::string>& extra) {
  ojson missing = ojson::array();
  for (const auto& dep : cap.missing) missing.push_back(dependency_with_guidance(kind, dep));
  ojson warnings = ojson(cap.warnings);
  for (const auto& w : extra) warnings.push_back(w);
  return ojson{{"provider", cap.provider.empty() ? kind : cap.provider},
               {"ready", cap.ready},
               {"missing", missing},
               {"warnings", warnings}};
}

// `connected` comes from the discovered target, while `available` is asked of the device pool when
// the answer is built. The two are independent: a plugged-in device can still be unavailable.
ojson target_answer(const RuntimeTarget& t, const std::string& kind) {
  return ojson{{"id", t.id},
               {"name", t.name},
               {"kind", t.kind},
               {"connected", t.connected},
               {"available", get_device_pool().is_available(t.id, kind)},
               {"metadata", ojson(t.metadata)}};
}

// The project record's path; 404 "项目不存在".
http::Task<std::string> project_path_of(std::string project_id) {
  // The closure copies the id, so it depends on nothing in the coroutine's frame. An empty
  // optional means that no record exists, and only that becomes the 404; an empty path is passed
  // on, and read_project_meta gives {} for it.
  auto lookup = [project_id]() -> std::optional<std::string> {
    std::optional<ojson> record = get_project_by_id(project_id);
    if (!record) return std::nullopt;
    return text_field(*record, "path");
  };
  std::optional<std::string> path = co_await http::run_blocking(lookup);
  if (!path) throw http::HttpError(404, "项目不存在");
  co_return *path;
}

// `.kelvory/project-meta.json` of the project; {} when missing, unreadable or not an object.
ojson read_project_meta(const std::string& project_path) {
  if (project_path.empty()) return ojson::object();
  std::optional<std::string> text = system_files::read(SystemPath::data(project_path, "project-meta.json"));
  if (!text) return ojson::object();
  std::optional<ojson> parsed = parse_ordered_json(*text);
  return parsed && parsed->is_object() ? *parsed : ojson::object();
}

// For words that are compared with fixed lower-case names, such as kinds and ids. Chip names go
// through raw_text instead, which keeps their case.
std::string lower_text(const ojson& object, const char* key) { return to_lower(trim(text_field(object, key))); }

// Gives an empty string for a non-object, a missing key or a value that is not a string, so
// embedded_chip can call it on a null profile and simply try the next source.
std::string raw_text(const ojson& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? trim(it->get<std::string>()) : std::string();
}

// `model` is empty only when the family came from the request's query; a chip read from the
// metadata falls back to its family as model.
struct EmbeddedChip {
  std::string family;
  std::optional<std::string> model;
};

// The chip of the first "embedded-board" target: family from its machine, else its profile's
// family, else its chip; model from the profile's chip, else the family. With `skip_empty`,
// targets that name none of the three are passed over.
std::optional<EmbeddedChip> embedded_chip(const ojson& meta, bool skip_empty) {
  // Example: the first board names no chip and the second has machine "stm32f4". With `skip_empty`
  // the result is family and model "stm32f4"; without it the first board decides and the result is
  // empty.
  auto targets = meta.find("runtime_targets");
  if (targets == meta.end() || !targets->is_array()) return std::nullopt;
  for (const auto& target : *targets) {
    if (lower_text(target, "kind") != "embedded-board") continue;
    // The `contains` test has to come first: operator[] on a const JSON object must not be given a
    // missing key.
    const ojson profile = target.is_object() && target.contains("embedded_profile") ? target["embedded_profile"] : ojson();
    std::string family = raw_text(target, "machine");
    if (family.empty()) family = raw_text(profile, "family");
    if (family.empty()) family = raw_text(profile, "chip");
    if (family.empty()) {
      if (skip_empty) continue;
      return std::nullopt;
    }
    // Example: machine "stm32f4" with profile chip "stm32f407" gives that family and that model.
    // Without a profile chip, both are "stm32f4".
    std::string model = raw_text(profile, "chip");
    return EmbeddedChip{family, model.empty() ? family : model};
  }
  return std::nullopt;
}

// Keeps the order of first mention and drops empty and repeated values, so callers can feed it
// from overlapping sources.
void add_kind(std::vector<std::string>& kinds, const std::string& kind) {
  if (!kind.empty() && std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) kinds.push_back(kind);
}

// Expects a trimmed, lower-case value. The two umbrella words expand to a simulator kind and a
// board kind; other values must have a canonical runtime kind, or they are dropped silently.
void add_target_value(std::vector<std::string>& kinds, const std::string& value) {
  if (value.empty()) return;
  if (value == "embedded") {
    add_kind(kinds, "embedded-qemu");
    add_kind(kinds, "embedded-board");
  } else if (value == "fpga") {
    add_kind(kinds, "fpga-sim");
    add_kind(kinds, "fpga-board");
  } else if (std::optional<std::string> canonical = canonical_runtime_kind(value)) {
    add_kind(kinds, *canonical);
  }
}

// Runs one flow per item concurrently and collects what each gave, in item order.
struct FetchAll {
  // One slot per item, sized before the first flow starts. A slot left empty marks a flow that
  // failed or gave nothing.
  std::vector<std::optional<ojson>> results;
  // Flows still running. It is a plain counter with no lock, so the flows must resume on one
  // thread.
  size_t pending = 0;
  http::LoopSignal done;
};

// The parameters are taken by value because the flow is spawned and can outlast the caller's loop;
// the shared pointer keeps the slots alive until the last flow ends.
http::Task<void> fetch_one(std::shared_ptr<FetchAll> all, size_t index, http::Task<std::optional<ojson>> task) {
  try {
    // Writing by index keeps the answer in item order, whatever order the flows finish in. The
    // catch below keeps one failing provider from spoiling the others, and the countdown after it
    // still runs.
    all->results[index] = co_await task;
  } catch (const std::exception& e) {
    capability_log()->warn("runtime provider entry failed: {}", e.what());
  }
  // The last flow to finish wakes the waiter: with three flows the count goes 3, 2, 1, 0 and only
  // the step to 0 notifies. Leaving before this line would keep the request waiting.
  if (--all->pending == 0) all->done.notify();
}

// The request's settings and the project's data, shared by the concurrent entries. It is filled
// completely before they start, and they see it as const.
struct ProjectView {
  std::string project_path;
  ojson meta;
  std::optional<std::string> chip_family_query;
  // False for mode "summary", where neither include flag has an effect.
  bool full = true;
  bool include_targets = true;
  bool include_capability = true;
};

// The chip of "embedded-board" in the project view: the query's family wins (no model).
std::optional<EmbeddedChip> view_chip(const ProjectView& view, const std::string& kind) {
  if (kind != "embedded-board") return std::nullopt;
  if (view.chip_family_query) return EmbeddedChip{*view.chip_family_query, std::nullopt};
  // Without skipping, the first embedded board alone decides, even when it names no chip.
  return embedded_chip(view.meta, false);
}

std::string timeout_or_error(const std::string& label, const std::string& error, bool timed_out) {
  if (timed_out) return label + " 超时 (" + std::to_string(kCapabilityLimitSeconds) + "s)";
  return label + " 失败: " + error;
}

// Builds one element of the project view. A failed or overlong check does not fail the entry: it
// becomes a warning in the capability. An exception that does escape is caught by fetch_one, and
// the kind is then left out of the answer.
http::Task<std::optional<ojson>> provider_entry(std::shared_ptr<const ProjectView> view, std::string kind) {
  std::shared_ptr<RuntimeProvider> provider = runtime_provider_registry().get_provider(kind);
  const std::optional<EmbeddedChip> chip = view_chip(*view, kind);
  ojson entry{{"kind", kind},
              {"chip_family", chip ? ojson(chip->family) : ojson()},
              {"chip_model", chip && chip->model ? ojson(*chip->model) : ojson()}};
  // Read up front for the two cases that run no check: summary mode, and full mode without
  // capability. When a check runs, its new result replaces this one. Without a fresh entry the
  // capability is null, which means unknown rather than not ready.
  std::optional<ojson> cached = capability_cache().fresh(kind, epoch_now());
  if (!view->full) {
    entry["capability"] = cached ? *cached : ojson();
    entry["targets"] = ojson::array();
    co_return entry;
  }
  // Has three states: unset when no check was asked for, set without a value when the check failed
  // or timed out, and set with a value otherwise.
  std::optional<BoundedOutcome<RuntimeCapability>> check;
  if (view->include_capability) {
    RuntimeOptions options{{"project_path", view->project_path}};
    if (chip) {
      options["chip_family"] = chip->family;
      if (chip->model) options["chip_model"] = *chip->model;
    }
    // The check is told the project path, family and model, while the discovery below is told the
    // family only.
    check = co_await await_within(provider->check_capability(options), kCheckLimit);
  }
  std::vector<std::string> extra;
  if (check && !check->value) extra.push_back(timeout_or_error(kind + " 环境检测", check->error, check->timed_out));
  ojson targets = ojson::array();
  if (view->include_targets) {
    RuntimeOptions options = RuntimeOptions::object();
    if (chip) options["chip_family"] = chip->family;
    // Starts only after the check has ended, so its failure text can join the same warnings list.
    // A failed discovery leaves `targets` an empty array.
    BoundedOutcome<std::vector<RuntimeTarget>> found =
        co_await await_within(provider->discover_targets(options), kCheckLimit);
    if (found.value)
      for (const auto& t : *found.value) targets.push_back(target_answer(t, kind));
    else
      extra.push_back(timeout_or_error(kind + " 设备发现", found.error, found.timed_out));
  }
  if (check) {
    // A failed check is shown as not ready with nothing listed as missing, so the warning added
    // above is what tells it apart from an environment that really lacks something. This result is
    // cached like a successful one.
    RuntimeCapability cap = check->value.value_or(RuntimeCapability{.provider = kind, .ready = false, .missing = {}, .warnings = {}});
    ojson capability = capability_answer(kind, cap, extra);
    capability_cache().store(kind, epoch_now(), capability);
    entry["capability"] = capability;
  } else {
    entry["capability"] = cached ? *cached : ojson();
  }
  entry["targets"] = targets;
  co_return entry;
}

// `ready` is null because no provider is checked here; clients learn it from the capability
// routes.
http::Task<http::Response> providers_route(http::Request&) {
  ojson out = ojson::array();
  for (const auto& kind : runtime_provider_registry().list_providers()) out.push_back(ojson{{"kind", kind}, {"ready", nullptr}});
  co_return http::Response::json(out);
}

// A direct check of one kind. Unlike the project view it answers a failure or timeout with 500
// instead of a warning, and it neither reads nor fills the cache.
http::Task<http::Response> capability_route(http::Request& req) {
  const std::string kind = req.path_param("kind");
  http::QueryReader q(req);
  std::optional<std::string> chip_family = q.text("chip_family");
  q.check();
  std::shared_ptr<RuntimeProvider> provider = registered_provider(kind);
  RuntimeOptions options = RuntimeOptions::object();
  if (chip_family) options["chip_family"] = *chip_family;
  BoundedOutcome<RuntimeCapability> check = co_await await_within(provider->check_capability(options), kCheckLimit);
  if (!check.value)
    throw http::HttpError(500, check.timed_out ? kind + " 环境检测超时" : kind + " 环境检测失败: " + check.error);
  co_return http::Response::json(capability_answer(kind, *check.value, {}));
}

// Discovers without options, so no chip family narrows the search. Failure and timeout answer 500,
// which keeps them distinct from an empty list of devices.
http::Task<http::Response> targets_route(http::Request& req) {
  const std::string kind = req.path_param("kind");
  std::shared_ptr<RuntimeProvider> provider = registered_provider(kind);
  BoundedOutcome<std::vector<RuntimeTarget>> found =
      co_await await_within(provider->discover_targets(RuntimeOptions::object()), kCheckLimit);
  if (!found.value)
    throw http::HttpError(500, found.timed_out ? kind + " 设备发现超时" : kind + " 设备发现失败: " + found.error);
  ojson out = ojson::array();
  for (const auto& t : *found.value) out.push_back(target_answer(t, kind));
  co_return http::Response::json(out);
}

http::Task<http::Response> project_providers_route(http::Request& req) {
  const std::string project_id = req.path_param("project_id");
  http::QueryReader q(req);
  auto view = std::make_shared<ProjectView>();
  view->chip_family_query = q.text("chip_family");
  const std::string mode = q.text("mode").value_or("full");
  const std::optional<std::string> only_kind = q.text("kind");
  view->include_targets = q.boolean("include_targets", true);
  view->include_capability = q.boolean("include_capability", true);
  q.check();
  // Refused before the project is looked up, so a wrong mode gives 422 even for an unknown
  // project.
  if (mode != "summary" && mode != "full") throw http::HttpError(422, "mode 只能是 summary 或 full");
  view->full = mode == "full";
  view->project_path = co_await project_path_of(project_id);
  auto read_meta = [path = view->project_path] { return read_project_meta(path); };
  view->meta = co_await http::run_blocking(read_meta);

  const std::vector<std::string> registered = runtime_provider_registry().list_providers();
  std::vector<std::string> declared = declared_runtime_kinds(view->meta);
  std::vector<std::string> kinds;
  for (const auto& kind : registered) {
    // A project that declares nothing sees each registered kind. Example: with docker, android and
    // ios registered and only docker declared, the view holds docker; adding the query kind=ios
    // then leaves an empty list, not an error.
    const bool visible = declared.empty() || std::find(declared.begin(), declared.end(), kind) != declared.end();
    if (visible && (!only_kind || *only_kind == kind)) kinds.push_back(kind);
  }
  auto all = std::make_shared<FetchAll>();
  all->results.resize(kinds.size());
  // The full count is set before the first spawn. Counting up inside the loop could let an early
  // flow bring the count to 0 and signal while others had yet to start.
  all->pending = kinds.size();
  for (size_t i = 0; i < kinds.size(); ++i) http::spawn(fetch_one(all, i, provider_entry(view, kinds[i])));
  // With no kinds there is no flow to give the signal, so waiting would never end. The test also
  // covers flows that have all finished by now.
  if (all->pending > 0) co_await all->done.wait();
  ojson providers = ojson::array();
  // Kinds whose flow failed are left out; the rest keep the registry's order.
  for (auto& r : all->results)
    if (r) providers.push_back(std::move(*r));
  co_return http::Response::json(ojson{{"project_id", project_id}, {"providers", providers}});
}

// All fields are optional, so the handler also accepts an empty request body.
struct ProbeRequest {
  std::optional<std::string> target_id, address, project_id, chip_family;
  void read(http::JsonReader& r) {
    r.optional("target_id", target_id);
    r.optional("address", address);
    r.optional("project_id", project_id);
    r.optional("chip_family", chip_family);
  }
};

http::Task<http::Response> probe_route(http::Request& req) {
  const std::string kind = req.path_param("kind");
  ProbeRequest body;
  if (!trim(req.body).empty()) body = req.json_as<ProbeRequest>();
  registered_provider(kind);
  std::optional<std::string> chip_family = body.chip_family;
  // The project is consulted only when the request names no family itself. An unknown project, or
  // one without a usable board, is no error here: the probe just runs without a family.
  if (!chip_family && kind == "embedded-board" && body.project_id && !body.project_id->empty()) {
    auto lookup = [project_id = *body.project_id]() -> std::optional<std::string> {
      std::optional<ojson> record = get_project_by_id(project_id);
      if (!record) return std::nullopt;
      // Skips boards that name no chip, unlike the project view, so a later board can still supply
      // the family.
      std::optional<EmbeddedChip> chip = embedded_chip(read_project_meta(text_field(*record, "path")), true);
      return chip ? std::optional<std::string>(chip->family) : std::nullopt;
    };
    chip_family = co_await http::run_blocking(lookup);
  }
  json options = json::object();
  if (chip_family) options["chip_family"] = *chip_family;
  // Arguments named before the co_await (g++ 12 destroys such temporaries twice).
  DeviceToolsHost host;
  http::Task<connectivity::ProbeResult> probing = connectivity::probe(kind, body.target_id, body.address, options, host);
  connectivity::ProbeResult result = co_await std::move(probing);
  // Absent values become null, except `logs`, which becomes an empty array so that clients can
  // iterate over it.
  co_return http::Response::json(ojson{{"reachable", result.reachable},
                                       {"latency_ms", result.latency_ms ? ojson(*result.latency_ms) : ojson()},
                                       {"error", result.error ? ojson(*result.error) : ojson()},
                                       {"suggestion", result.suggestion ? ojson(*result.suggestion) : ojson()},
                                       {"devices", ojson::array()},
                                       {"logs", result.logs ? ojson(*result.logs) : ojson::array()}});
}

// The artifact path is optional to the reader so that the handler can answer its absence with an
// install result and a message rather than a request error.
struct InstallAppRequest {
  std::string target_id;
  std::optional<std::string> artifact_path;
  std::optional<json> build_config;
  void read(http::JsonReader& r) {
    r.required("target_id", target_id);
    r.optional("artifact_path", artifact_path);
    r.optional("build_config", build_config);
  }
};

http::Task<http::Response> install_app_route(http::Request& req) {
  const std::string kind = req.path_param("kind");
  InstallAppRequest body = req.json_as<InstallAppRequest>();
  registered_provider(kind);
  // Every installer needs the artifact; without one nothing runs.
  InstallAppResult result;
  // A blank path counts as missing. The other result fields keep their defaults, and the answer is
  // an ordinary response.
  if (!body.artifact_path || trim(*body.artifact_path).empty()) result.message = "未提供 artifact_path，无法安装应用";
  else {
    DeviceToolsHost host;
    json options = json::object();
    http::Task<InstallAppResult> installing = install_app(kind, body.target_id, *body.artifact_path, options, host);
    result = co_await std::move(installing);
  }
  co_return http::Response::json(result.to_json());
}

struct OpenXcodeRequest {
  std::optional<std::string> project_path;
  void read(http::JsonReader& r) { r.optional("project_path", project_path); }
};

// Xcode exists only on macOS; this backend runs on Linux, so the route answers the refusal.
http::Task<http::Response> open_xcode_route(http::Request& req) {
  // Parsed only to check its form; the value is not used.
  if (!trim(req.body).empty()) (void)req.json_as<OpenXcodeRequest>();
  co_return http::Response::json(ojson{{"opened", false}, {"message", "仅 macOS 支持打开 Xcode"}});
}

http::Task<http::Response> device_route_match_route(http::Request& req) {
  const std::string project_id = req.path_param("project_id");
  const std::string path = co_await project_path_of(project_id);
  auto read_plan = [path] { return load_run_plan(fs::path(path)); };
  std::optional<ojson> plan = co_await http::run_blocking(read_plan);
  if (!plan || !plan->is_object())
    co_return http::Response::json(ojson{{"matches", ojson::array()}, {"warning", "项目无运行配置"}});
  json routes;
  // "routes" is preferred and "entrypoints" is the fallback. An empty array does not count: with
  // routes [] and two entrypoints, the entrypoints are used. `routes` stays null only when neither
  // key holds a non-empty array.
  for (const char* key : {"routes", "entrypoints"}) {
    auto it = plan->find(key);
    if (it != plan->end() && it->is_array() && !it->empty()) {
      routes = json(*it);
      break;
    }
  }
  if (routes.is_null()) co_return http::Response::json(ojson{{"matches", ojson::array()}, {"warning", "项目无运行路线"}});
  std::map<std::string, std::vector<RuntimeTarget>> by_provider;
  for (const auto& route : routes) {
    const std::string provider = route.is_object() && route.contains("provider") && route["provider"].is_string()
                                     ? route["provider"].get<std::string>()
                                     : std::string();
    if (provider.empty() || by_provider.count(provider)) continue;
    // The empty entry is made before the provider is asked, so a provider that throws keeps an
    // empty list and is not asked again for later routes. Three routes on one provider cost one
    // discovery.
    by_provider[provider] = {};
    try {
      std::shared_ptr<RuntimeProvider> p = runtime_provider_registry().get_provider(provider);
      by_provider[provider] = co_await p->discover_targets(RuntimeOptions::object());
    } catch (const std::exception& e) {
      capability_log()->debug("targets of {} for route match: {}", provider, e.what());
    }
  }
  ojson matches = ojson::array();
  for (const auto& m : match_devices_to_routes(routes, by_provider)) matches.push_back(m.to_json());
  co_return http::Response::json(ojson{{"matches", matches}});
}

// An omitted provider reads as an empty string, which the handler refuses with its own 422
// message. An omitted `ttl` reaches the device pool as an empty optional.
struct LeaseRequest {
  std::string target_id, project_id, session_id, provider;
  std::optional<double> ttl;
  void read(http::JsonReader& r) {
    r.required("target_id", target_id);
    r.required("project_id", project_id);
    r.optional("session_id", session_id);
    r.optional("provider", provider);
    r.optional("ttl", ttl);
  }
};

http::Task<http::Response> acquire_lease_route(http::Request& req) {
  LeaseRequest body = req.json_as<LeaseRequest>();
  if (body.provider.empty()) throw http::HttpError(422, "provider 字段必填");
  std::shared_ptr<RuntimeProvider> provider = registered_provider(body.provider);
  // The device is looked up in a new discovery, not taken on the client's word: an unknown id
  // gives 404 and a disconnected device 409.
  std::vector<RuntimeTarget> targets = co_await provider->discover_targets(RuntimeOptions::object());
  auto it = std::find_if(targets.begin(), targets.end(), [&](const RuntimeTarget& t) { return t.id == body.target_id; });
  if (it == targets.end())
    throw http::HttpError(404, "设备 '" + body.target_id + "' 在 provider '" + body.provider + "' 中不存在");
  if (!it->connected)
    throw http::HttpError(409, "设备 '" + body.target_id + "' 未连接 (connected=False)，不可分配 lease");
  // The pool has the final say. Discovery is awaited, so another request may have leased the
  // device in the meantime; an empty result then gives 409.
  std::optional<DeviceLease> lease =
      get_device_pool().acquire(body.target_id, body.provider, body.project_id, body.session_id, body.ttl);
  if (!lease) throw http::HttpError(409, "设备 '" + body.target_id + "' 已被占用");
  co_return http::Response::json(ojson{{"lease_id", lease->id}, {"target_id", lease->target_id}, {"status", lease->status}});
}

http::Task<http::Response> release_lease_route(http::Request& req) {
  if (!get_device_pool().release(req.path_param("lease_id"))) throw http::HttpError(404, "Lease 不存在或已释放");
  co_return http::Response::json(ojson{{"released", true}});
}

}  // namespace

// Replaces the kind's previous entry and its time. `at` must come from the same clock as the `now`
// passed to fresh().
void CapabilityCache::store(const std::string& kind, double at, ojson capability) {
  std::lock_guard lock(mutex_);
  entries_[kind] = {at, std::move(capability)};
}

// Returns a copy made under the lock. An entry exactly as old as the limit is already stale: were
// the limit 30, one stored at 100 would be given at 129.9 but not at 130. Stale entries stay in
// the map until the next store for their kind.
std::optional<ojson> CapabilityCache::fresh(const std::string& kind, double now) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(kind);
  if (it == entries_.end() || now - it->second.first >= kCapabilityCacheTtl) return std::nullopt;
  return it->second.second;
}

CapabilityCache& capability_cache() { return process_object<CapabilityCache>(); }

// Looks at the steps of every platform in the plan, not just the host's. Example: a sudo step with
// the command "systemctl restart docker" gives true and the reason "需要管理员权限；会修改系统/运行时配置". When
// nothing matches, the reason key is absent.
ojson dependency_confirmation_guidance(const runtime_install::InstallPlan& plan) {
  static const std::vector<std::string> system_words = {runtime_install::DOCKER_MIRROR_SETUP_WORD,
                                                        "daemon.json",
                                                        "xcode-select",
                                                        "xcodebuild -license",
                                                        "systemctl",
                                                        "usermod"};
  std::vector<std::string> reasons;
  // Several steps may give the same reason; it is listed once, in order of first appearance.
  auto add = [&reasons](const char* reason) {
    if (std::find(reasons.begin(), reasons.end(), reason) == reasons.end()) reasons.push_back(reason);
  };
  for (const auto& [platform, steps] : plan.steps)
    for (const auto& step : steps) {
      if (step.requires_sudo) add("需要管理员权限");
      if (step.interactive) add("会触发系统或 GUI 交互");
      if (step.command)
        for (const auto& word : system_words)
          if (step.command->find(word) != std::string::npos) {
            add("会修改系统/运行时配置");
            break;
          }
    }
  if (reasons.empty()) return ojson{{"requires_confirmation", false}};
  std::string joined;
  for (const auto& r : reasons) joined += (joined.empty() ? "" : "；") + r;
  return ojson{{"requires_confirmation", true}, {"confirmation_reason", joined}};
}

// The first plan with a matching id wins, and an empty result means there is none. Commands of all
// platforms are merged into one list without repeats, and the first fallback URL met is kept.
std::optional<ojson> dependency_guidance(const runtime_install::InstallPlanTable& table, const std::string& kind,
                                         const std::string& dependency_id) {
  const runtime_install::InstallPlan* plan = nullptr;
  for (const auto& p : runtime_install::plans_of_kind(table, kind))
    if (p.dependency_id == dependency_id) {
      plan = &p;
      break;
    }
  if (!plan) return std::nullopt;
  std::vector<std::string> commands;
  std::optional<std::string> fallback_url;
  for (const auto& [platform, steps] : plan->steps)
    for (const auto& step : steps) {
      if (step.command && std::find(commands.begin(), commands.end(), *step.command) == commands.end())
        commands.push_back(*step.command);
      if (!fallback_url && step.fallback_url) fallback_url = step.fallback_url;
    }
  // Cuts the list after repeats are gone: ten distinct commands leave the first eight. The
  // confirmation below is worked out from the whole plan, so a sudo step whose command was cut
  // still asks for it.
  if (commands.size() > 8) commands.resize(8);
  ojson out{{"commands", commands},
            {"check_command", plan->post_install_check.empty() ? ojson() : ojson(plan->post_install_check)},
            {"fallback_url", fallback_url ? ojson(*fallback_url) : ojson()},
            {"estimated_size", plan->estimated_size ? ojson(*plan->estimated_size) : ojson()},
            {"notes", plan->notes ? ojson(*plan->notes) : ojson()}};
  ojson confirmation = dependency_confirmation_guidance(*plan);
  out["requires_confirmation"] = confirmation["requires_confirmation"];
  // Supplies null for the reason when no confirmation is needed, so the key is present either way.
  out["confirmation_reason"] = confirmation.value("confirmation_reason", ojson());
  return out;
}

// An empty result means nothing recognisable was declared, which the project view takes as no
// restriction. Example: one target of kind "embedded" plus the platform "web", with no services,
// gives embedded-qemu, embedded-board, docker.
std::vector<std::string> declared_runtime_kinds(const ojson& meta) {
  std::vector<std::string> kinds;
  if (!meta.is_object()) return kinds;
  if (auto targets = meta.find("runtime_targets"); targets != meta.end() && targets->is_array())
    for (const auto& target : *targets) {
      if (!target.is_object()) continue;
      const std::string kind = lower_text(target, "kind");
      // Kind, machine and preferred targets all feed the same mapping, so a target can declare
      // several kinds, and words without a runtime kind drop out.
      add_target_value(kinds, kind);
      add_target_value(kinds, lower_text(target, "machine"));
      if (auto preferred = target.find("preferred_targets"); preferred != target.end() && preferred->is_array())
        for (const auto& p : *preferred)
          if (p.is_string()) add_target_value(kinds, to_lower(trim(p.get<std::string>())));
      const std::string id = lower_text(target, "id");
      // "mobile" does not say which platform is meant, so the target's id decides; other ids add
      // nothing.
      if (kind == "mobile" && (id == "android" || id == "ios" || id == "harmony")) add_kind(kinds, id);
    }
  if (auto platforms = meta.find("platforms"); platforms != meta.end() && platforms->is_array())
    for (const auto& p : *platforms) {
      if (!p.is_string()) continue;
      const std::string name = to_lower(p.get<std::string>());
      // "web" and "api" platforms run through docker, and both harmony spellings give one kind.
      // Unlisted names are ignored.
      if (name == "android" || name == "ios" || name == "hardware") add_kind(kinds, name);
      else if (name == "harmony" || name == "harmonyos") add_kind(kinds, "harmony");
      else if (name == "embedded" || name == "fpga") add_target_value(kinds, name);
      else if (name == "web" || name == "api") add_kind(kinds, "docker");
    }
  static const std::set<std::string> service_kinds = {"api/backend", "api", "web", "node", "docker", "server", "browser"};
  // Any number of matching services adds docker at most once, and not again if a target or
  // platform already did.
  for (const auto& s : runtime_service_objects(meta.value("runtime_services", ojson()), true))
    if (service_kinds.count(lower_text(s, "kind"))) add_kind(kinds, "docker");
  return kinds;
}

http::Router router() {
  http::Router r("/api/runtime");
  // GET routes take the "read" guard; routes that probe, install or change leases take "operate".
  // A new route must be given one of them explicitly.
  const std::vector<http::Guard> read = {auth::RequireVideruTokenOrLocalOnly("read")};
  const std::vector<http::Guard> operate = {auth::RequireVideruTokenOrLocalOnly("operate")};
  r.get("/providers", providers_route, read);
  r.get("/providers/{kind}/capability", capability_route, read);
  r.get("/providers/{kind}/targets", targets_route, read);
  // Project paths have two segments and the /providers/{kind} ones three, so a GET pattern of one
  // group cannot match a path of the other.
  r.get("/{project_id}/providers", project_providers_route, read);
  r.post("/providers/{kind}/probe", probe_route, operate);
  r.post("/providers/{kind}/install-app", install_app_route, operate);
  r.post("/ios/open-xcode", open_xcode_route, operate);
  r.get("/{project_id}/device-route-match", device_route_match_route, read);
  r.post("/devices/lease", acquire_lease_route, operate);
  r.del("/devices/lease/{lease_id}", release_lease_route, operate);
  return r;
}

}  // namespace quorvanel::runtime_capability
